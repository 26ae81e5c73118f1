/*
 * Reads and checks the JSON envelope that carries a task's data key, and recovers that key with
 * the recipient's P-256 private key. fromJson checks the key set, decodes the fields and then
 * validates them; unwrap validates again, since the envelope is a plain struct that can also be
 * filled by hand. The bytes built from the task's fields enter both the key derivation and the
 * decryption, so a key sealed for one attempt does not open for another. Bad fields raise the
 * contract error, a failed exchange or decryption the unwrapper error.
 */
#include "app/Execution/sealed_task_key.h"

#include "app/Execution/sealed_format_labels.h"
#include "app/sealed_execution_manifest_contract_error.h"
#include "platform/crypto/aes_gcm.h"
#include "platform/crypto/crypto_error.h"
#include "platform/crypto/hkdf.h"
#include "platform/json/base64.h"

namespace tolvane {
namespace {

using EnvelopeKind = SealedTaskKeyEnvelopeContractError::Kind;
using UnwrapKind = SealedTaskKeyUnwrapperError::Kind;

const char* contractName(EnvelopeKind kind) {
  switch (kind) {
    case EnvelopeKind::invalidShape: return "invalidShape";
    case EnvelopeKind::invalidEnvelope: return "invalidEnvelope";
    case EnvelopeKind::invalidAAD: return "invalidAAD";
  }
  return "invalidEnvelope";
}

// The single list of fields behind keys(), fromJson and toJson; a field added here becomes
// required in all of them.
constexpr auto mapTaskKey = [](auto& io, auto& r) {
  io.required("algorithm", r.algorithm);
  io.required("recipient_key_id", r.recipientKeyID);
  io.required("ephemeral_public_key_x963_b64", r.ephemeralPublicKeyX963B64);
  io.required("hkdf_salt_b64", r.hkdfSaltB64);
  io.required("iv_b64", r.ivB64);
  io.required("ciphertext_b64", r.ciphertextB64);
};

}  // namespace

// The number given to Kind in the header becomes the error code, so renumbering the kinds changes
// what callers see.
SealedTaskKeyEnvelopeContractError::SealedTaskKeyEnvelopeContractError(Kind kind)
    : DomainError(kDomain, static_cast<int>(kind), contractName(kind)), kind_(kind) {}

// The text has two cases only: a third kind would be reported as keyExchangeUnavailable until this
// is extended.
SealedTaskKeyUnwrapperError::SealedTaskKeyUnwrapperError(Kind kind)
    : DomainError(kDomain, static_cast<int>(kind),
                  kind == Kind::invalidEnvelope ? "invalidEnvelope" : "keyExchangeUnavailable"),
      kind_(kind) {}

crypto::Bytes SealedTaskKeyEnvelope::decodeBase64URL(const std::string& text, std::size_t bytes) {
  if (text.empty()) throw SealedTaskKeyEnvelopeContractError(EnvelopeKind::invalidEnvelope);
  auto decoded = json::base64UrlDecode(text);  // alphabet, no padding, canonical trailing bits
  if (!decoded || decoded->size() != bytes) throw SealedTaskKeyEnvelopeContractError(EnvelopeKind::invalidEnvelope);
  return std::move(*decoded);
}

SealedTaskKeyEnvelope SealedTaskKeyEnvelope::fromJson(const json::Json& object) {
  if (!object.is_object()) throw SealedTaskKeyEnvelopeContractError(EnvelopeKind::invalidShape);
  // Checked apart from the decoding so that a missing or extra key gives invalidShape, while a
  // value of the wrong type gives invalidEnvelope.
  try {
    record_mapping::requireKeys(object, keys());
  } catch (const json::JsonError&) {
    throw SealedTaskKeyEnvelopeContractError(EnvelopeKind::invalidShape);
  }
  SealedTaskKeyEnvelope envelope;
  try {
    envelope = record_mapping::decode<SealedTaskKeyEnvelope>(object, mapTaskKey);
  } catch (const json::JsonError&) {
    throw SealedTaskKeyEnvelopeContractError(EnvelopeKind::invalidEnvelope);
  }
  envelope.validate();
  return envelope;
}

json::Json SealedTaskKeyEnvelope::toJson() const { return record_mapping::encode(*this, mapTaskKey); }

const record_mapping::KeySet& SealedTaskKeyEnvelope::keys() {
  static const record_mapping::KeySet keys = record_mapping::keysOf<SealedTaskKeyEnvelope>(mapTaskKey);
  return keys;
}

void SealedTaskKeyEnvelope::validate() const {
  if (algorithm != kAlgorithm || !isSealedIdentifier(recipientKeyID)) {
    throw SealedTaskKeyEnvelopeContractError(EnvelopeKind::invalidEnvelope);
  }
  // An uncompressed X9.63 point: one prefix byte and two 32-byte coordinates.
  const crypto::Bytes ephemeral = decodeBase64URL(ephemeralPublicKeyX963B64, 65);
  try {
    crypto::P256PublicKey::fromX963(ephemeral);  // refuses points off the curve
  } catch (const crypto::CryptoError&) {
    throw SealedTaskKeyEnvelopeContractError(EnvelopeKind::invalidEnvelope);
  }
  // Called only for their exceptions; the decoded bytes are dropped. The 48 bytes of ciphertext
  // are the 32-byte key and the 16-byte GCM tag.
  decodeBase64URL(hkdfSaltB64, 32);
  decodeBase64URL(ivB64, 12);
  decodeBase64URL(ciphertextB64, 48);
}

// Joins the label and six fields with '|', for example label|task-1|2|... for attempt 2. The
// sealing side must build the same bytes, so order and separator are part of the format.
// Identifiers are checked before joining: if one could hold '|', "a|b" with "c" would give the
// same text as "a" with "b|c".
crypto::Bytes SealedTaskKeyAADFields::additionalAuthenticatedData() const {
  for (const std::string* field : {&taskID, &workloadID, &executionPolicyVersion, &executorProfileID, &recipientKeyID}) {
    if (!isSealedIdentifier(*field)) throw SealedTaskKeyEnvelopeContractError(EnvelopeKind::invalidAAD);
  }
  if (attempt < 1 || attempt > 1'000'000) throw SealedTaskKeyEnvelopeContractError(EnvelopeKind::invalidAAD);
  std::string text;
  text.append(kSealedTaskKeyAADLabel);
  for (const std::string& field :
       {taskID, std::to_string(attempt), workloadID, executionPolicyVersion, executorProfileID, recipientKeyID}) {
    text.push_back('|');
    text.append(field);
  }
  return crypto::toBytes(text);
}

crypto::Bytes SealedTaskKeyUnwrapper::unwrap(const SealedTaskKeyEnvelope& envelope,
                                             const SealedTaskKeyAADFields& aadFields,
                                             const crypto::P256PrivateKey& recipientPrivateKey) {
  envelope.validate();
  const crypto::Bytes aad = aadFields.additionalAuthenticatedData();
  // The IDs must agree before any key work is done, and a mismatch is reported with the same kind
  // as a failed decryption.
  if (envelope.recipientKeyID != aadFields.recipientKeyID) {
    throw SealedTaskKeyUnwrapperError(UnwrapKind::invalidEnvelope);
  }
  crypto::Bytes shared;
  // Has its own try so that a failed exchange is told apart from an envelope that does not open.
  try {
    const auto ephemeral =
        crypto::P256PublicKey::fromX963(SealedTaskKeyEnvelope::decodeBase64URL(envelope.ephemeralPublicKeyX963B64, 65));
    shared = recipientPrivateKey.sharedSecret(ephemeral);
  } catch (const crypto::CryptoError&) {
    throw SealedTaskKeyUnwrapperError(UnwrapKind::keyExchangeUnavailable);
  }
  if (shared.size() != 32) throw SealedTaskKeyUnwrapperError(UnwrapKind::keyExchangeUnavailable);

  const crypto::Bytes salt = SealedTaskKeyEnvelope::decodeBase64URL(envelope.hkdfSaltB64, 32);
  const crypto::Bytes iv = SealedTaskKeyEnvelope::decodeBase64URL(envelope.ivB64, 12);
  const crypto::Bytes sealed = SealedTaskKeyEnvelope::decodeBase64URL(envelope.ciphertextB64, 48);
  crypto::Bytes key;
  try {
    crypto::Bytes kek = crypto::hkdfSha256(shared, salt, aad, 32);
    // Each secret is overwritten right after its last use: shared once kek is derived, kek once
    // the cipher is built. Moving either fill up a line would feed zeros to the next step.
    std::fill(shared.begin(), shared.end(), 0);
    crypto::AesGcm cipher(kek);
    std::fill(kek.begin(), kek.end(), 0);
    // GCM checks the tag here. A wrong private key, altered ciphertext or a differing task field
    // all end as invalidEnvelope, without telling which it was.
    key = cipher.openChunk(iv, sealed, aad);
  } catch (const crypto::CryptoError&) {
    throw SealedTaskKeyUnwrapperError(UnwrapKind::invalidEnvelope);
  }
  if (key.size() != 32) throw SealedTaskKeyUnwrapperError(UnwrapKind::invalidEnvelope);
  return key;
}

}  // namespace tolvane
