// Whether speech recognition may be used. Linux asks the owner nothing: it is
// "allowed" when an on-device speech back-end is installed (the PocketSphinx
// US-English model), and asking again just looks again.
#pragma once

#include <filesystem>
#include <vector>

namespace tolvane {

class SpeechPermissionManager {
 public:
  // Where the packaged US-English acoustic model lives.
  static std::vector<std::filesystem::path> defaultModelFolders();

  // The process-wide instance.
  static SpeechPermissionManager& shared();

  explicit SpeechPermissionManager(std::vector<std::filesystem::path> modelFolders = defaultModelFolders());

  bool authorized() const { return authorized_; }
  // Looks for the back-end again (it may have been installed since); no prompt.
  void requestPermission();

 private:
  bool backendInstalled() const;

  std::vector<std::filesystem::path> modelFolders_;
  bool authorized_ = false;
};

}  // namespace tolvane
