/*
 * Runs Tesseract over an RGB picture and turns its text lines into observations with boxes as
 * fractions of the whole picture. The constructor translates the settings into engine variables
 * and starts the engine once; recognize then loads a picture, runs the engine under a deadline and
 * a stop token, reads the lines and clears the page. All pages of one recogniser share that single
 * engine, so its calls must not overlap. The installed language data is looked up once per process
 * and decides which requested languages reach the engine.
 */
#include "platform/text_recognition/text_recognizer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include "platform/exec/cancellation_error.h"
#include "platform/posix/uuid.h"

namespace tolvane::documents {
namespace {

namespace fs = std::filesystem;

// Language identifiers and the engine's data names, in the order the
// supported list reports them.
constexpr std::pair<const char*, const char*> kLanguages[] = {
    {"en-US", "eng"}, {"fr-FR", "fra"},       {"it-IT", "ita"},       {"de-DE", "deu"}, {"es-ES", "spa"},
    {"pt-BR", "por"}, {"zh-Hans", "chi_sim"}, {"zh-Hant", "chi_tra"}, {"ko-KR", "kor"}, {"ja-JP", "jpn"},
    {"ru-RU", "rus"}, {"uk-UA", "ukr"},       {"th-TH", "tha"},       {"vi-VT", "vie"}, {"ar-SA", "ara"},
};

// Matches the whole identifier exactly, so "en-US" gives "eng" while "en" gives nullptr.
const char* engineCode(const std::string& language) {
  for (const auto& [identifier, code] : kLanguages) {
    if (language == identifier) return code;
  }
  return nullptr;
}

// The data names installed where the engine looks, read once.
const std::set<std::string>& installed() {
  // The engine must be initialised before it can list its data, hence the start with English. If
  // that fails, the empty set is kept for the life of the process: supportedLanguages is then
  // empty and engineLanguages answers "eng".
  static const std::set<std::string> kInstalled = [] {
    std::set<std::string> names;
    tesseract::TessBaseAPI api;
    if (api.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0) return names;
    std::vector<std::string> available;
    api.GetAvailableLanguagesAsVector(&available);
    names.insert(available.begin(), available.end());
    return names;
  }();
  return kInstalled;
}

struct PixDeleter {
  void operator()(Pix* pix) const { pixDestroy(&pix); }
};

// The engine's progress callback: stops on a stop request.
bool stopRequested(void* stop, int) { return static_cast<const std::stop_token*>(stop)->stop_requested(); }

// Accepts null as empty text. Trailing spaces and line ends go, but only spaces are cut at the
// front: "  Total 12 \n" becomes "Total 12".
std::string trimmedLine(const char* text) {
  std::string line = text == nullptr ? std::string() : std::string(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\r')) line.pop_back();
  std::size_t start = 0;
  while (start < line.size() && line[start] == ' ') ++start;
  return line.substr(start);
}

}  // namespace

// Owns the engine together with its custom-words file, so both go at the same time. Removal errors
// are swallowed because a destructor must not throw.
struct TextRecognizer::Engine {
  tesseract::TessBaseAPI api;
  fs::path wordsFile;
  ~Engine() {
    api.End();
    if (!wordsFile.empty()) {
      std::error_code ignored;
      fs::remove(wordsFile, ignored);
    }
  }
};

std::string TextRecognizer::engineLanguages(const std::vector<std::string>& requested) {
  std::string out;
  std::set<std::string> seen;
  for (const auto& language : requested) {
    const char* code = engineCode(language);
    // The order matters: a code enters the seen set only once it is known and installed. With
    // French and English installed, {"fr-FR", "xx", "en-US", "fr-FR"} gives "fra+eng", keeping the
    // order of the request.
    if (code == nullptr || installed().count(code) == 0 || !seen.insert(code).second) continue;
    if (!out.empty()) out += '+';
    out += code;
  }
  return out.empty() ? std::string("eng") : out;
}

std::vector<std::string> TextRecognizer::supportedLanguages() {
  std::vector<std::string> out;
  for (const auto& [identifier, code] : kLanguages) {
    if (installed().count(code) != 0) out.push_back(identifier);
  }
  return out;
}

TextRecognizer::TextRecognizer(const RecognitionSettings& settings) : engine_(new Engine), settings_(settings) {
  // Owns the engine while the body can still throw, since the destructor does not run for an
  // object whose constructor failed. Deleting the engine also removes the words file.
  std::unique_ptr<Engine> engine(engine_);
  // The engine's notes ("Estimating resolution as ...") are not the service's log.
  std::vector<std::string> names{"debug_file"};
  std::vector<std::string> values{"/dev/null"};
  // These dictionaries are loaded during Init, so switching them off has to happen through the
  // variables passed to it. The two vectors are matched by position and must grow together.
  if (!settings.usesLanguageCorrection) {
    names.insert(names.end(), {"load_system_dawg", "load_freq_dawg"});
    values.insert(values.end(), {"0", "0"});
  }
  if (!settings.customWords.empty() && !settings.scratch.empty()) {
    engine->wordsFile = settings.scratch / ("tv-ocr-words-" + Uuid::random().uppercase() + ".txt");
    // O_EXCL and O_NOFOLLOW refuse a file or link already at that name, and mode 0600 keeps the
    // words readable by the owner only.
    const int fd = ::open(engine->wordsFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw RecognitionError("the custom words cannot be prepared");
    std::string words;
    for (const auto& word : settings.customWords) words += word + "\n";
    // A short write counts as failure, so the engine never starts with a truncated word list.
    const bool written = ::write(fd, words.data(), words.size()) == static_cast<ssize_t>(words.size());
    ::close(fd);
    if (!written) throw RecognitionError("the custom words cannot be prepared");
    names.push_back("user_words_file");
    values.push_back(engine->wordsFile.string());
  }
  const std::string languages = engineLanguages(settings.languages);
  // The final false lets debug variables be set too; with true Tesseract would skip debug_file.
  if (engine->api.Init(nullptr, languages.c_str(), tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) != 0) {
    throw RecognitionError("the text recogniser cannot start for " + languages);
  }
  // The page's layout is found by the engine; the result is read line by line.
  engine->api.SetPageSegMode(tesseract::PSM_AUTO);
  // Startup succeeded, so ownership passes to engine_ and the destructor.
  engine.release();
}

TextRecognizer::~TextRecognizer() { delete engine_; }

std::vector<Observation> TextRecognizer::recognize(const vlm::RgbImage& image, const std::stop_token& stop) {
  // The engine takes int sizes and a row length of 3 * width bytes, so the width is limited to a
  // third of the int range to keep that product from overflowing.
  if (image.width < 1 || image.height < 1 || image.width > INT32_MAX / 3 || image.height > INT32_MAX)
    throw RecognitionError("the picture has no usable size");
  tesseract::TessBaseAPI& api = engine_->api;
  const int width = static_cast<int>(image.width);
  const int height = static_cast<int>(image.height);
  api.SetImage(image.rgb.data(), width, height, 3, 3 * width);
  if (const auto& region = settings_.regionOfInterest) {
    const int left = static_cast<int>(std::floor(region->x * width));
    // The region measures y from the bottom, the engine from the top. With y 0.25 and height 0.5
    // in a picture 1000 pixels high, top is (1 - 0.25 - 0.5) * 1000 = 250 and h is 500. Rounding
    // the origin down and the size up avoids trimming edge pixels, and the size is at least one
    // pixel.
    const int top = static_cast<int>(std::floor((1.0 - region->y - region->height) * height));
    const int w = static_cast<int>(std::ceil(region->width * width));
    const int h = static_cast<int>(std::ceil(region->height * height));
    api.SetRectangle(std::clamp(left, 0, width - 1), std::clamp(top, 0, height - 1), std::max(1, w), std::max(1, h));
  }
  tesseract::ETEXT_DESC monitor;
  monitor.cancel = stopRequested;
  // The engine hands this pointer back to stopRequested, which reads it as const again. The token
  // only has to outlive the Recognize call.
  monitor.cancel_this = const_cast<std::stop_token*>(&stop);
  monitor.set_deadline_msecs(kPageDeadlineMilliseconds);
  const int status = api.Recognize(&monitor);
  // Tested before the status, so a requested stop is reported as a cancellation and not as an
  // engine failure, even if the page had just finished. Clear drops the page, leaving the engine
  // ready for the next one.
  if (stop.stop_requested()) {
    api.Clear();
    throw exec::CancellationError();
  }
  if (status != 0 || monitor.deadline_exceeded()) {
    api.Clear();
    throw RecognitionError(monitor.deadline_exceeded() ? "a page takes too long to recognise"
                                                       : "the text recogniser failed on a page");
  }
  std::vector<Observation> out;
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (it) {
    const tesseract::PageIteratorLevel level = tesseract::RIL_TEXTLINE;
    do {
      // In a do-while loop, continue jumps to the condition, so a skipped line still moves the
      // iterator on.
      if (it->Empty(level)) continue;
      // The engine allocates this text with new[], and the caller has to free it.
      const std::unique_ptr<char[]> text(it->GetUTF8Text(level));
      std::string line = trimmedLine(text.get());
      if (line.empty()) continue;
      int left = 0, top = 0, right = 0, bottom = 0;
      if (!it->BoundingBox(level, &left, &top, &right, &bottom)) continue;
      Observation o;
      o.text = std::move(line);
      // The engine reports percent, so 87 becomes 0.87.
      o.confidence = std::clamp(it->Confidence(level) / 100.0f, 0.0f, 1.0f);
      o.x = static_cast<double>(left) / width;
      o.width = static_cast<double>(right - left) / width;
      o.height = static_cast<double>(bottom - top) / height;
      // Turns the engine's top-based pixels into a lower-left origin: a line from 100 to 150 in a
      // picture 1000 pixels high gets height 0.05 and y 0.85.
      o.y = static_cast<double>(height - bottom) / height;
      // Filters after recognition, so it shortens the result but not the work. A minimum of 0.02
      // drops lines under 20 pixels in a picture 1000 pixels high.
      if (settings_.minimumTextHeight && o.height < *settings_.minimumTextHeight) continue;
      out.push_back(std::move(o));
    } while (it->Next(level));
  }
  api.Clear();
  return out;
}

}  // namespace tolvane::documents
