// Every error domain that crosses a boundary of the system, and what its
// codes mean. An error type names its domain from this list (its kDomain);
// the reply of a failed job carries the domain and the code, so these texts
// and numbers are wire values: never rename one or renumber a case.
//
// A domain whose codes are an enumeration's cases (KindDomainError) numbers
// them as the enumeration does; the enumeration beside the error type is the
// authority, the comments here say what the cases are about.
#pragma once

namespace tolvane::error_domain {

// ---- Operating system and transport
// errno of a failed file or socket call (std::system_error).
inline constexpr char kPOSIX[] = "POSIXErrorDomain";
// A keychain call's status (keychain::Status).
inline constexpr char kOSStatus[] = "NSOSStatusErrorDomain";
// HTTP transport (http::Error::Code): -999 cancelled, -1001 timed out, -1003/-1004
// host not found or refused, -1005 connection lost, -1011 bad server response,
// -1103 body over its cap, -1200/-1202 TLS failed or the peer untrusted, ...
inline constexpr char kURL[] = "NSURLErrorDomain";
// The IPC link (xpc::IpcError): 4097 interrupted, 4099 invalidated, 4101 reply invalid.
inline constexpr char kCocoa[] = "NSCocoaErrorDomain";
// A wait or a job cancelled by its owner (exec::CancellationError): always 1.
inline constexpr char kCancellation[] = "TolvaneComputeService.CancellationError";
// Text that is not valid UTF-8 (InvalidUtf8Error): always 1.
inline constexpr char kText[] = "TolvaneTextError";
// Media files (media::MediaError): 1 unreadable, 2 no video track, 3 outside the
// limits, 4 timed out, 5 no encoder, 6 failed, 7 clips that cannot be joined.
inline constexpr char kMedia[] = "TolvaneMedia.MediaError";
// Decoding and encoding mono audio (media::AudioDecodeError, AudioEncodeError).
inline constexpr char kAudioDecode[] = "Tolvane.AudioDecode";
inline constexpr char kAudioEncode[] = "Tolvane.AudioEncode";
// A PDF past the inspection's limits or too damaged to inspect (documents::PdfRefused): always 0.
inline constexpr char kPdfRefused[] = "TolvaneDocuments.PdfRefused";
// The text recogniser could not start or read a page (documents::RecognitionError): always 0.
inline constexpr char kTextRecognition[] = "TolvaneDocuments.RecognitionError";
// A word-vector file that is not well formed (language::WordVectorsFormatError): always 0.
inline constexpr char kWordVectorsFormat[] = "TolvaneLanguage.WordVectorsFormatError";
// Weights an array module cannot use: a folder without them or an unreadable
// file (array::LoadError: 0 missing component, 1 unreadable file) ...
inline constexpr char kArrayWeightsLoad[] = "TolvaneArray.LoadError";
// ... or weights that do not fit the module (array::ModuleUpdateError: 0 missing
// key, 1 extra key, 2 shape mismatch, 3 invalid quantization, 4 unsupported element type).
inline constexpr char kArrayModuleUpdate[] = "TolvaneArray.ModuleUpdateError";
// A folder for customer data that is not protected storage
// (SensitiveStoragePolicy::ValidationError): always 0; the text is the owner's.
inline constexpr char kSensitiveStorage[] = "Tolvane.SensitiveStoragePolicy.ValidationError";

// ---- Job contracts
// Each kind's contract error is its own domain, named as its enumeration
// ("XPC<Kind>ContractError", errorDomain() beside the contract); the code is
// the case number, counted from 0 in declaration order.

// ---- Control plane and runners (app)
// The control-plane client (APIError::Kind): 0 an HTTP status outside 2xx,
// 1 unsupported hardware, 2 refused by the network policy, 3 device removed,
// 4 two-factor sign-in required.
inline constexpr char kAPI[] = "Tolvane.APIError";
// The runners (RunnerError::Kind): 0 unsupported codec, 1 model load failed,
// 2 execution failed, 3 not prepared, 4 cancelled.
inline constexpr char kRunner[] = "Tolvane.RunnerError";
// A runner's messages that break the lifecycle (PortableRunnerIPCViolation::Kind):
// 0 inconsistent start, 1/2 envelope or payload too large, 3 deadline invalid,
// 4 wrong run, then the order, size and count rules of events and controls.
inline constexpr char kRunnerIPCViolation[] = "Tolvane.RunnerIPCViolation";
// Task inputs fetched by the app (TrustedDownloadError::Kind): 0 not https, 1 host
// not allowed, 2/3 private or loopback host or address, 4 redirect to a blocked
// host, 5 content type, 6 too large, 7 HTTP status, 8 network, 9 unsafe
// destination, 10 invalid URL, 11 unsupported magic bytes, 12 timed out.
inline constexpr char kTrustedDownload[] = "Tolvane.TrustedDownloadError";
// Result uploads (ArtifactUpload::UploadError::Kind): 0 bad URL, 1 HTTP status,
// 2 invalid file, 3 no result URI, 4 refused by the network policy.
inline constexpr char kArtifactUpload[] = "Tolvane.ArtifactUploadError";
// Sending feedback (FeedbackSubmitError::Kind): 0 HTTP status, 1 transport, 2 empty.
inline constexpr char kFeedbackSubmit[] = "Tolvane.FeedbackSubmitError";
// A model hub's file listing that cannot be used: always 0.
inline constexpr char kModelHub[] = "Tolvane.ModelHubError";
// Finding the owner's place for the tariff (LocationResolverError::Kind): 0 postal
// code not found, 1 permission denied, 2 location unavailable.
inline constexpr char kLocationResolver[] = "Tolvane.LocationResolverError";
// The tool guest's runtime status could not be read: always 1.
inline constexpr char kToolGuestRuntimeStatus[] = "Tolvane.ToolGuestRuntimeStatusError";
// Why the provider host could not come online (ProviderHostError): always 0; the text is the owner's.
inline constexpr char kProviderHost[] = "Tolvane.ProviderHostError";
// The durable outbox of terminal deliveries (TerminalDeliveryOutbox::Failure):
// 0 invalid frame, 1 over capacity, 2 conflicting terminal, 3 invalid snapshot.
inline constexpr char kTerminalDeliveryOutbox[] = "Tolvane.TerminalDeliveryOutbox.Failure";
// A bundle of bounded files handed over the IPC link (XPCBoundedFileBundleError):
// 0 malformed, 1 too large, 2 an output file unavailable.
inline constexpr char kBoundedFileBundle[] = "Tolvane.XPCBoundedFileBundleError";
// Outbound requests of the app (OutboundNetworkPolicy::PolicyError): 0 unsupported
// scheme, 1 host not allowed, 2 unexpected port, 3 malformed URL, 4 user info, 5 artifact path.
inline constexpr char kOutboundNetworkPolicy[] = "Tolvane.OutboundNetworkPolicy.PolicyError";
// Restoring a task input's file type would replace another file (TrustedInputFileType): always 0.
inline constexpr char kTrustedInputFileType[] = "Tolvane.TrustedInputFileType.FileTypeError";
// The embedding runner's back end (EmbeddingBackendError::Kind): 0 unavailable,
// 1 unsupported model shape, 2 invalid output.
inline constexpr char kEmbeddingBackend[] = "Tolvane.EmbeddingBackendError";
// The envelopes' canonical JSON (Envelope::CanonicalJSONError): 0 a number without
// text, 1 a string that is not UTF-8, 2 two names equal after NFC.
inline constexpr char kCanonicalJSON[] = "Tolvane.Envelope.CanonicalJSONError";
// Fetching the signed manifest (ManifestFetchDeadline::Failure): 0 timed out, 1 invalid time-out.
inline constexpr char kManifestFetchDeadline[] = "Tolvane.ManifestFetchDeadline.Failure";

// ---- Models (app)
// Model artifact URLs (ModelArtifactNetworkPolicy::PolicyError): 0 scheme, 1 host,
// 2 port, 3 repository, 4 revision, 5 no host, 6 user info, 7 model path.
inline constexpr char kModelArtifactNetworkPolicy[] = "Tolvane.ModelArtifactNetworkPolicy.PolicyError";
// A model's signed artifact policy (ModelSupplyPolicy PolicyError::Case): 0 missing,
// 1 malformed, 2 the policy's signature invalid.
inline constexpr char kModelSupplyPolicy[] = "Tolvane.ModelSupplyPolicy.PolicyError";
// A snapshot descriptor (ModelSnapshotDescriptor::ContractError): 0 malformed, 1 tree digest mismatch.
inline constexpr char kModelSnapshotDescriptor[] = "Tolvane.ModelSnapshotDescriptor.ContractError";
// Verifying a snapshot's files (ModelSnapshotVerifier::VerificationError): 0 unsafe
// tree, 1 size mismatch, 2 hash mismatch.
inline constexpr char kModelSnapshotVerification[] = "Tolvane.ModelSnapshotVerifier.VerificationError";
// Staging a snapshot (StageError::Kind): 0 HTTP status, 1 size mismatch, 2 hash
// mismatch, 3 unsafe tree, 4 invalid destination, 5 cache unavailable.
inline constexpr char kModelSnapshotStage[] = "Tolvane.ModelSnapshotStager.StageError";
// The model cache is held by a job, download or clean-up (ModelCacheAccess::AccessError): always 0.
inline constexpr char kModelCacheAccess[] = "Tolvane.ModelCacheAccess.AccessError";
// Removing a model freed the execution cache but not another (PartialRemoval): always 0.
inline constexpr char kModelCacheRemoval[] = "Tolvane.MLXModelCache.PartialRemoval";
// A tokenizer without a chat template (MLXTokenizerLoader::MissingChatTemplate): always 0.
inline constexpr char kMissingChatTemplate[] = "Tolvane.MLXTokenizerLoader.MissingChatTemplate";
// The model manager's own failures (ModelManager::ModelError): always 0; the text is the owner's.
inline constexpr char kModelManager[] = "Tolvane.ModelManager.ModelError";
// A catalogue row that is not offered (ModelCatalogItem::OfferingError) names
// "<maker prefix>.offering" beside its type, code 1.

// ---- Sealed formats (codes are the cases of the error's Kind, from 0)
// The sealed execution manifest's own rules: invalid manifest, artifact, output.
inline constexpr char kSealedExecutionManifestContract[] = "TolvaneComputeService.SealedExecutionManifestContractError";
// Verifying a sealed manifest's envelope: envelope, malformed envelope, wrong
// type, invalid manifest, expired, from the future, lifetime too long.
inline constexpr char kSealedExecutionManifestVerify[] = "TolvaneComputeService.SealedExecutionManifestVerifier.VerifyError";
// A manifest whose nonce was already used; the code is the envelope's nonceReplay case.
inline constexpr char kSealedReplay[] = "TolvaneComputeService.Envelope.VerifyError";
// The sealed task key: its envelope's shape, envelope, associated data ...
inline constexpr char kSealedTaskKeyEnvelopeContract[] = "TolvaneComputeService.SealedTaskKeyEnvelopeContractError";
// ... and unwrapping it: invalid envelope, key exchange unavailable.
inline constexpr char kSealedTaskKeyUnwrapper[] = "TolvaneComputeService.SealedTaskKeyUnwrapperError";
// Sealed artifacts: invalid task key, invalid ciphertext, output too large, no randomness.
inline constexpr char kSealedArtifactCryptography[] = "TolvaneComputeService.SealedArtifactCryptographyError";
// The executor key: invalid registration, proof challenge, proof signature, key unavailable.
inline constexpr char kSealedExecutorKeyContract[] = "TolvaneComputeService.SealedExecutorKeyContractError";
// Verified model weights: store unavailable, malformed manifest, signed manifest
// required, model unavailable.
inline constexpr char kVerifiedModelStore[] = "TolvaneComputeService.VerifiedModelStore.StoreError";

// ---- Compute service
// A thrown error of no domain: always 0. The service logs its type.
inline constexpr char kUnexpected[] = "TolvaneComputeService.UnexpectedError";
// Requests the service itself refuses (ComputeServiceError): 1 malformed request,
// 2 missing task directory, 3 unsupported runner, 4 busy.
inline constexpr char kComputeService[] = "TolvaneComputeService.ComputeServiceError";
// A job family module refused (families::JobFamilyRefusal): 1 missing, 2 not a
// regular file, 3 wrong owner, 4 writable by others, 5 hash mismatch, ...
inline constexpr char kJobFamily[] = "TolvaneComputeService.JobFamilyError";
// A handed-over input that could not be copied: 0 too large, 1 malformed, 2 no scratch space.
inline constexpr char kPrivateInputCopy[] = "TolvaneComputeService.PrivateInputCopyError";
// A language model that could not take a request: 1 load, 2 template syntax,
// 3 template rendering, 4 context exceeded.
inline constexpr char kLanguageModel[] = "TolvaneComputeService.LanguageModelError";
// A generation that does not fit this computer's memory: always 0.
inline constexpr char kModelAdmission[] = "TolvaneComputeService.ModelResourceProfile.AdmissionError";
// A generation whose stream broke its end: 0 missing info, 1 event after the
// completion, 2 producer stopped early.
inline constexpr char kInvalidCompletion[] = "TolvaneComputeService.MLXGenerationCompletion.InvalidCompletion";
// (A chat row's decoder raises code 2 as lm::ProducerCancelled.)
// Rerank scoring: 0 unsupported model, 1 missing answer tokens, 2 malformed output.
inline constexpr char kRerankScoring[] = "TolvaneComputeService.MLXRerankScoring.ScoringError";
// The system embedding worker (SystemEmbeddingWorker::WorkerError): 0 word vectors
// unavailable, 1 a result it could not encode.
inline constexpr char kSystemEmbeddingWorker[] = "TolvaneComputeService.SystemEmbeddingWorker.WorkerError";
// A chat payload without messages or prompt: always 0.
inline constexpr char kChatPayload[] = "TolvaneComputeService.MLXToolCalls.PayloadError";
// The in-house engine's binding (compute::PilotErrorKind): 0 library unavailable,
// 1 incompatible runtime, 2 refused, 3 malformed envelope. The callers fall back
// to their own path on it, so it reaches a reply only when text was already sent.
inline constexpr char kEnginePilot[] = "TolvaneComputeService.NerrinPilotError";
// A text encoder's configuration or input it cannot use (array::TextEncoderError): always 0.
inline constexpr char kTextEncoder[] = "TolvaneComputeService.TextEncoderError";
// A WordPiece tokenizer file it cannot use (array::TokenizerError): always 0.
inline constexpr char kWordPieceTokenizer[] = "TolvaneComputeService.WordPieceTokenizerError";
// A vision-language generation that produced no diagnostics record: always 0.
inline constexpr char kVisionLanguageDiagnostics[] = "TolvaneComputeService.VLMWorker.MissingDiagnostics";

// The packages' own errors: the image generator's (sabledraw) and the speech
// package's (voxmere); their codes are their kinds.
// Bounded reads of snapshot files: 0 unreadable, 1 too large.
inline constexpr char kSabledrawBoundedFile[] = "Sabledraw.BoundedFileError";
// A CLIP vocabulary or merges file that cannot be used: always 0.
inline constexpr char kSabledrawCLIPTokenizer[] = "Sabledraw.CLIPTokenizerLoadError";
// The diffusion pipeline (DiffusionError::Kind): 0 missing file, 1 unreadable file,
// 2 invalid configuration, 3 weights mismatch, 4 invalid parameters, 5 unable to
// create, 6 model discarded.
inline constexpr char kSabledrawDiffusion[] = "Sabledraw.DiffusionError";
// Images: 0 failed to save, 1 unable to open, 2 not finite.
inline constexpr char kSabledrawImage[] = "Sabledraw.ImageError";
// The Kokoro speech model (KokoroError::Kind, from 0 invalid phoneme length to 11 invalid audio).
inline constexpr char kVoxmereKokoro[] = "Voxmere.KokoroError";
// The pronunciation lexicon: 0 missing resource, 1 malformed resource, 2 invalid phoneme.
inline constexpr char kVoxmereLexicon[] = "Voxmere.Lexora.LexiconError";

// The job family modules' own errors name their domains beside their types
// (AudioDSPError, Flux2ImageError, BiRefNet.GraphError, BiRefNetMatting.MattingError,
// RRDBNet.GraphError, WanTokenizer.FileError, WanVideoError, WanImageInput.ImageError,
// MLXWhisperAudio.AudioError, MLXWhisperEngine.EngineError,
// MLXWhisperTokenizer.TokenizerError, MLXWhisperWorkerSupport.SupportError), as do the
// app's media runner I/O (MediaRunnerIO.IOError) and Whisper variants
// (WhisperVariant.UnknownModel); their codes are their kinds.

// ---- Tool executor (each always 1: the text says what was refused)
// The service's own refusal: busy, or a granted place that could not be taken up.
inline constexpr char kToolExecutorService[] = "ToolExecutorServiceError";
inline constexpr char kToolGuestCloneStorage[] = "ToolGuestCloneStorageContract";
inline constexpr char kToolGuestCloneLifecycle[] = "ToolGuestCloneLifecycle";
inline constexpr char kToolGuestBundle[] = "ToolGuestBundleContract";
inline constexpr char kGuestMachineConfiguration[] = "GuestMachineConfiguration";

// ---- Internal errors: types of no domain that never cross a boundary.
// Each is caught and answered as another error before it could reach a reply,
// a stored file or the owner; a new use that lets one escape gives it a domain.
// - sealed::BundleError: a container's fault; each kind answers its own
//   invalidInput or invalidOutput.
// - json::JsonError: the strict parser's; each decoder at a boundary answers its
//   own case (a request's malformedRequest, a contract's invalid input, a
//   record's malformed file).
// - crypto::CryptoError: the sealed formats and envelopes answer their own cases.
// - documents::DocumentInputError: the document kinds answer their contract's
//   invalidInput.
// - TableRefused and TrainingFailed (tabular training): invalidInput of the
//   kind's contract, the reason logged.
// - ApertiumError (translation): the contract's unavailableLanguagePack, the
//   reason logged.
// - WallClockTimeout: the wall-clock race's own signal; the dispatcher turns it
//   into the task's time-out.
// - XPCReuseSelfTest::SelfTestError, ModelWorkerAuthorizationSelfTest::TestError:
//   a self-test's failure, printed as its verdict line.
// - The in-house engine's nerrin::Error: the engine is built without this
//   type; its binding answers the engine's failures as kEnginePilot and the
//   language-model runtime as kLanguageModel.

}  // namespace tolvane::error_domain
