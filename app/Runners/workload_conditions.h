#pragma once

#include <set>
#include <string>

namespace tolvane {

// The facts the runner registry's workload lists test, read at the moment of
// the call. Filled from the capability profile and the served catalogue by
// `WorkloadConditions::from...` helpers; tests set them directly.
struct WorkloadConditions {
  int memoryGB = 0;
  // Cores for gates phrased on GPU cores. On Linux there is no GPU backend:
  // workloads with a CPU path are gated on the logical CPU count instead.
  int computeCores = 0;
  int gpuCores = 0;  // real GPU cores, for work that has no CPU path
  bool ane = false;
  bool osVersionGateMet = false;  // OS14: the major version gate or its Linux stand-in
  bool englishWordEmbedding = false;  // EMB
  bool translationAvailable = false;  // TR
  bool speech = false;                // SPEECH
  bool media = false;                 // MEDIA
  bool xcode = false;                 // XCODE
  bool heic = false;                  // HEIC
  bool vlm = false;                   // VLM
  bool kokoro = false;                // KOKORO
  // VISION: the image and video analyses have their stand-in libraries
  // (OpenCV, ZBar) and run on the CPU without the Neural Engine.
  bool visionStandIns = false;
  bool faceCascade = false;  // the face detector's cascade (opencv-data) is installed
  // OCR: text recognition's stand-in (Tesseract with language data) is
  // installed, in place of the Neural Engine's recogniser.
  bool textRecognition = false;

  // The served catalogue's verified id sets that are not empty.
  std::set<std::string> servedFamilies;  // "llm", "finetune", "embed", "rerank", "vision", "image", "sd",
                                         // "video", "imagegen", "bgremove", "whisper", "whisper_subtitle"
  bool served(const std::string& family) const { return servedFamilies.count(family) != 0; }
};

}  // namespace tolvane
