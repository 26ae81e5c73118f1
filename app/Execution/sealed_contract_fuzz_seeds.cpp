// Writes the sealed-contract fuzzer's seed corpus: one well-formed example of
// each kind of input it reads (a signed manifest, its envelope, an input and
// an output bundle, the request documents), so mutation starts from inputs
// that pass the first checks and are larger than a kilobyte, instead of
// growing from nothing a few bytes a minute. Each is written once per
// decoder, behind the byte that picks it.
//   tolvane_sealed_contract_fuzz_seeds <directory>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_contract_fuzz_table.h"
#include "app/Execution/sealed_whisper_contract.h"
#include "platform/crypto/random.h"
#include "test-support/sealer/test_sealer.h"

using namespace tolvane;

namespace {

constexpr double kNow = 1'800'000'000'000.0;

// One copy per decoder: the fuzzer reads the first byte as the decoder's index.
void write(const std::filesystem::path& directory, const std::string& name, std::string_view bytes) {
  for (std::size_t index = 0; index < sealed_fuzz::kDecoders; ++index) {
    const std::filesystem::path path = directory / (std::to_string(index) + "-" + name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.put(static_cast<char>(index));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
}

// Ordinary prose, so the documents are as long as real requests.
std::string prose(std::size_t bytes) {
  static constexpr std::string_view kSentence = "The quick brown fox jumps over the lazy dog. ";
  std::string text;
  while (text.size() < bytes) text += kSentence;
  text.resize(bytes);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tolvane_sealed_contract_fuzz_seeds <directory>\n";
    return 2;
  }
  const std::filesystem::path directory = argv[1];
  // Only this run's seeds: the directory is the writer's alone.
  std::filesystem::remove_all(directory);
  std::filesystem::create_directories(directory);

  const crypto::P256PrivateKey executor = crypto::P256PrivateKey::generate();
  const testing::TestSealer sealer(executor.publicKey());
  const crypto::Bytes dek = crypto::randomBytes(32);
  SealedArtifactDescriptor input;
  testing::encryptChunked(crypto::toBytes(prose(1500)), dek, "task-1", SealedArtifactCryptography::Role::input,
                          std::nullopt, 4096, input);
  SealedExecutionManifest manifest = sealer.manifest("task-1", "whisper_ane", dek, input, kNow);
  manifest.modelID = "whisper-large-v3-turbo";
  write(directory, "manifest.json", manifest.toJson().dump());
  write(directory, "manifest-envelope.json", sealer.sign(manifest.toJson()));

  const std::string audio = prose(1200);
  sealed::AudioHeader header;
  header.audioBytes = audio.size();
  header.modelID = "whisper-large-v3-turbo";
  header.fileExtension = "wav";
  const std::string_view payloads[] = {audio};
  write(directory, "whisper-bundle.bin",
        sealed::packInputBundle(SealedWhisperBundle::kMagic, sealedWhisperHeader(header, false), payloads));

  // An output bundle: magic, result length (big-endian), result, file.
  const std::string result = R"({"object":"image.result","width":64,"height":64,"seed":7,"note":")" + prose(900) + "\"}";
  std::string output = "TVIGO001";
  for (int shift = 24; shift >= 0; shift -= 8) output.push_back(static_cast<char>((result.size() >> shift) & 0xff));
  output += result + "\x89PNG\r\n\x1a\n" + prose(300);
  write(directory, "image-output-bundle.bin", output);

  const std::string text = prose(1100);
  write(directory, "chat-input.json",
        R"({"model_id":"model-1","payload":{"messages":[{"role":"system","content":"Answer briefly."},)"
        R"({"role":"user","content":")" + text + R"("}],"max_tokens":64,"temperature":0.7,"top_p":0.9,"stream":true}})");
  write(directory, "texts-input.json", R"({"texts":[")" + text + R"(","A second, shorter text."],"language":"en"})");
  write(directory, "translation-input.json",
        R"({"task_id":"task-1","source_language":"en","target_language":"de","texts":[")" + text + R"("]})");
  write(directory, "speech-input.json",
        R"({"task_id":"task-1","model_id":"m","text":")" + text + R"(","voice":"af_heart","speed":1.0,"format":"wav"})");
  write(directory, "vision-input.json",
        R"({"task_id":"task-1","model_id":"model-1","prompt":")" + text +
            R"(","images":[{"filename":"a.png","data_b64":"iVBORw0KGgo="}],"max_tokens":32})");
  return 0;
}
