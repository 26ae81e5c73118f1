#include "platform/documents/pdf_inspection.h"

#include <set>
#include <vector>

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

namespace tolvane::documents {
namespace {

// Counts decoded bytes and drops them; past its limit it only remembers so
// (qpdf turns an exception inside a pipeline into a warning).
class DecodedBytes : public Pipeline {
 public:
  explicit DecodedBytes(std::uint64_t limit) : Pipeline("decoded bytes", nullptr), limit_(limit) {}
  void write(unsigned char const*, size_t length) override {
    total_ += length;
    if (total_ > limit_) throw std::length_error("content past its limit");
  }
  void finish() override {}
  std::uint64_t total() const { return total_; }

 private:
  std::uint64_t limit_;
  std::uint64_t total_ = 0;
};

// A content stream (a page's, a form's) decoded once in passing and held to
// the limits.
class ContentBudget {
 public:
  void check(QPDFObjectHandle stream) {
    if (!stream.isStream() || !seen_.insert(stream.getObjGen()).second) return;
    DecodedBytes counter(kMaxContentStreamBytes);
    stream.pipeStreamData(&counter, 0, qpdf_dl_specialized, true, false);
    if (counter.total() > kMaxContentStreamBytes) throw PdfRefused("the PDF's drawing instructions are too large");
    total_ += counter.total();
    if (total_ > kMaxDocumentContentBytes) throw PdfRefused("the PDF's drawing instructions are too large");
  }

 private:
  std::set<QPDFObjGen> seen_;
  std::uint64_t total_ = 0;
};

// Walks every object reachable from the trailer once, from a work list:
// indirect objects are queued (so long chains cost no stack) and direct
// nesting is counted, the walk stopping at the depth limit.
class Walker {
 public:
  void walk(QPDFObjectHandle root) {
    queue(root);
    while (!pending_.empty()) {
      QPDFObjectHandle next = pending_.back();
      pending_.pop_back();
      visit(next, 0, true);
    }
  }

 private:
  void queue(QPDFObjectHandle object) {
    if (object.isIndirect() && !seen_.insert(object.getObjGen()).second) return;
    pending_.push_back(object);
  }

  void visit(QPDFObjectHandle object, int depth, bool queued) {
    if (depth > kMaxObjectDepth) throw PdfRefused("the PDF nests its objects too deeply");
    if (!queued && object.isIndirect()) {
      queue(object);
      return;
    }
    if (object.isStream()) {
      QPDFObjectHandle dict = object.getDict();
      checkImage(dict);
      if (dict.getKey("/Subtype").isNameAndEquals("/Form")) content_.check(object);
      visit(dict, depth + 1, false);
    } else if (object.isArray()) {
      for (auto item : object.aitems()) visit(item, depth + 1, false);
    } else if (object.isDictionary()) {
      for (auto item : object.ditems()) visit(item.second, depth + 1, false);
    }
  }

  static void checkImage(QPDFObjectHandle dict) {
    if (!dict.getKey("/Subtype").isNameAndEquals("/Image")) return;
    QPDFObjectHandle w = dict.getKey("/Width");
    QPDFObjectHandle h = dict.getKey("/Height");
    if (!w.isInteger() || !h.isInteger()) return;
    const long long width = w.getIntValue();
    const long long height = h.getIntValue();
    if (width > kMaxImagePixels || height > kMaxImagePixels ||
        (width > 0 && height > 0 && width * height > kMaxImagePixels))
      throw PdfRefused("the PDF holds an image too large to draw");
  }

  std::set<QPDFObjGen> seen_;
  std::vector<QPDFObjectHandle> pending_;

 public:
  ContentBudget content_;
};

// The page tree walked without recursion before qpdf lists the pages (which
// it does recursively, and a page referenced twice becomes two pages): too
// deep a tree, too many leaves, or more nodes than that many pages can need
// (a loop, a node shared all over) is refused.
void checkPageTree(QPDF& pdf) {
  constexpr int kMaxTreeDepth = 64;
  constexpr std::int64_t kMaxVisits = 4 * kMaxDocumentPages + 1'024;
  std::vector<std::pair<QPDFObjectHandle, int>> stack{{pdf.getRoot().getKey("/Pages"), 0}};
  std::int64_t leaves = 0;
  std::int64_t visits = 0;
  while (!stack.empty()) {
    auto [node, level] = stack.back();
    stack.pop_back();
    if (level > kMaxTreeDepth) throw PdfRefused("the PDF's page tree is too deep");
    if (++visits > kMaxVisits) throw PdfRefused("the PDF has too many pages");
    // A page or node qpdf could not read (it gave up on it) is damage, not a page.
    if (!node.isDictionary()) throw PdfRefused("the PDF's page tree is damaged");
    QPDFObjectHandle kids = node.getKey("/Kids");
    if (!kids.isArray()) {
      if (++leaves > kMaxDocumentPages) throw PdfRefused("the PDF has too many pages");
      continue;
    }
    if (kids.getArrayNItems() > kMaxDocumentPages) throw PdfRefused("the PDF has too many pages");
    for (auto kid : kids.aitems()) stack.emplace_back(kid, level + 1);
  }
}

PdfInspection inspect(QPDF& pdf) {
  PdfInspection out;
  out.encrypted = pdf.isEncrypted();
  // The page tree's own count, read before anything is listed.
  QPDFObjectHandle count = pdf.getRoot().getKey("/Pages").getKey("/Count");
  if (count.isInteger() && count.getIntValue() > kMaxDocumentPages) throw PdfRefused("the PDF has too many pages");
  checkPageTree(pdf);
  Walker walker;
  walker.walk(pdf.getTrailer());
  // qpdf's reader drops what nests past its own limit, with a warning.
  for (const QPDFExc& warning : pdf.getWarnings()) {
    if (warning.getMessageDetail().find("deeply nested") != std::string::npos)
      throw PdfRefused("the PDF nests its objects too deeply");
  }
  const std::vector<QPDFPageObjectHelper> all = QPDFPageDocumentHelper(pdf).getAllPages();
  const std::size_t pages = all.size();
  if (static_cast<std::int64_t>(pages) > kMaxDocumentPages) throw PdfRefused("the PDF has too many pages");
  for (const QPDFPageObjectHelper& page : all) {
    QPDFObjectHandle contents = QPDFPageObjectHelper(page).getObjectHandle().getKey("/Contents");
    if (contents.isArray()) {
      for (auto part : contents.aitems()) walker.content_.check(part);
    } else {
      walker.content_.check(contents);
    }
  }
  out.pages = static_cast<std::int64_t>(pages);
  return out;
}

template <class Open>
PdfInspection guarded(Open open) {
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    open(pdf);
    return inspect(pdf);
  } catch (const PdfRefused&) {
    throw;
  } catch (const std::exception& e) {
    throw PdfRefused(std::string("the PDF cannot be read: ") + e.what());
  }
}

}  // namespace

PdfInspection inspectPdf(QPDF& opened) {
  try {
    return inspect(opened);
  } catch (const PdfRefused&) {
    throw;
  } catch (const std::exception& e) {
    throw PdfRefused(std::string("the PDF cannot be read: ") + e.what());
  }
}

PdfInspection inspectPdf(const std::filesystem::path& file) {
  return guarded([&](QPDF& pdf) { pdf.processFile(file.c_str()); });
}

PdfInspection inspectPdf(std::span<const std::uint8_t> bytes) {
  return guarded(
      [&](QPDF& pdf) { pdf.processMemoryFile("document", reinterpret_cast<const char*>(bytes.data()), bytes.size()); });
}

}  // namespace tolvane::documents
