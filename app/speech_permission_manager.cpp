/*
 * Decides whether speech recognition is available by looking for an installed acoustic model, once
 * at construction and again on request. Between those moments authorized() returns the remembered
 * answer.
 */
#include "app/speech_permission_manager.h"

namespace tolvane {

std::vector<std::filesystem::path> SpeechPermissionManager::defaultModelFolders() {
  return {"/usr/share/pocketsphinx/model/en-us/en-us"};
}

SpeechPermissionManager& SpeechPermissionManager::shared() {
  static SpeechPermissionManager instance;
  return instance;
}

// backendInstalled() reads modelFolders_, which is initialised first because it is declared first;
// swapping the two members would break this.
SpeechPermissionManager::SpeechPermissionManager(std::vector<std::filesystem::path> modelFolders)
    : modelFolders_(std::move(modelFolders)), authorized_(backendInstalled()) {}

void SpeechPermissionManager::requestPermission() { authorized_ = backendInstalled(); }

// With the error_code overload, a missing or unreadable folder counts as not installed instead of
// throwing.
bool SpeechPermissionManager::backendInstalled() const {
  std::error_code ec;
  for (const auto& folder : modelFolders_) {
    // An acoustic model folder holds at least its mean vectors.
    if (std::filesystem::is_regular_file(folder / "means", ec)) return true;
  }
  return false;
}

}  // namespace tolvane
