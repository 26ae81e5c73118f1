// PDF operations from the coordinator's signed assignment to their committed
// result, through the provider host, the runner and the real, sandboxed
// compute service (its "documents" job family module). The documents are
// made here by cairo; every PDF the job delivers is checked by the qpdf
// command ("qpdf --check", "--show-npages") and its pages read back by
// Poppler's pdftotext, independently of the service. PDF bombs (objects
// nested 2,000 deep, 100,000 pages, an image claiming 10 gigapixels) and an
// encrypted document are refused with the contract's invalidInput, quickly,
// and the service goes on to the next job.
#include <gtest/gtest.h>

#include <cstdio>

#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_pdf_operations_contract.h"
#include "app/provider_host_test_support.h"
#include "platform/crypto/random.h"
#include "platform/documents/documents_test_support.h"
#include "platform/json/base64.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane::testing {
namespace pdf_job {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using documents::testing::Bytes;

constexpr char kWorkload[] = "pdfkit_ops";
// Looked for within the failure reason. It tells a refusal with the contract's error from the
// runner's own "input_rejected" ones.
constexpr char kInvalidInput[] = "(XPCPDFKitOpsContractError error 2.)";

ControlPlaneAccount pdfAccount() {
  ControlPlaneAccount account;
  account.sealedWorkloads = {kWorkload};
  return account;
}

// Collects the command's standard output until it ends and drops the exit status. A command that
// cannot be started gives an empty string, the same as one that prints nothing.
std::string commandOutput(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Strips both ends and leaves inner blanks alone. The form feed is included because pdftotext ends
// a page with one: "Page one\n\n\f" becomes "Page one". Text of nothing but blanks becomes empty.
std::string trimmed(std::string text) {
  const auto blank = [](char c) { return c == '\n' || c == ' ' || c == '\f' || c == '\r'; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && blank(text[start])) ++start;
  return text.substr(start);
}

// complete() and refusal() both send an assignment and wait for its terminal frame; they differ in
// the ending they expect. A delivered PDF then goes to checkedPages(), whether it came back
// inline, from the upload store or from the parts gathered by collectParts().
class PdfJobEndToEndTest : public ProviderHostFixture {
 protected:
  PdfJobEndToEndTest() : ProviderHostFixture("pdf-e2e", pdfAccount()) {}

  void start() { startOnAServingMachine({kWorkload}); }

  // Parts uploaded under a prefix, by their name.
  void collectParts() {
    // The handler captures its own shared pointer and not the fixture, so the map lives as long as
    // the route does.
    auto parts = parts_;
    coordinator_.routePrefix("PUT", "/v1/artifacts/parts-", [parts](ServerExchange& exchange) -> asio::awaitable<void> {
      std::string body = co_await exchange.readBody();
      const std::string target = exchange.target();
      // Takes everything after "name=", whose length is 5, so the name has to be the last thing in
      // the target: "...?name=part-1.pdf" gives "part-1.pdf".
      const std::string name = target.substr(target.find("name=") + 5);
      {
        // The inner block releases the mutex before the reply is awaited, since a lock must not be
        // held while the coroutine is suspended.
        std::lock_guard lock(parts->mutex);
        parts->bodies[name] = std::move(body);
      }
      std::string reply = R"({"ok":true,"result_uri":"bridge://parts-)" + name + "\"}";
      HeaderList headers{{"Content-Type", "application/json"}};
      co_await exchange.respond(200, std::move(headers), std::move(reply));
    });
  }

  json::Json assignment(const std::string& taskId, json::Json input, bool upload) {
    TaskAssignment task = durableAssignment(taskId, kWorkload, "marketplace_standard");
    task.inlineInputJSON = json::dump(input);
    // With an upload address the PDF can be read back from the upload store under the task id;
    // without one the caller looks at the inline result.
    if (upload) task.resultPutURL = ResultUploads::url(coordinator_, taskId);
    return task.toJson();
  }

  // The complete frame's payload; fails the test otherwise.
  json::Json complete(const std::string& taskId, const json::Json& input, bool upload = false,
                      std::optional<std::string> prefix = std::nullopt) {
    json::Json task = assignment(taskId, input, upload);
    // The prefix is written into the finished JSON, and before sendSigned() so that it is part of
    // what is sent.
    if (prefix) task["result_put_prefix_url"] = *prefix;
    router_.sendSigned("assign", task);
    const auto frame = terminal(taskId, 120s);
    if (!frame) {
      // The fatal gtest macros work only in functions that return void, so the failure is recorded
      // and an empty value returned.
      ADD_FAILURE() << taskId << ": no terminal frame";
      return {};
    }
    EXPECT_EQ((*frame)["type"], "complete") << frame->dump();
    // The task is committed before the payload is handed back, so callers need no commit of their
    // own.
    commit(taskId);
    return (*frame)["payload"];
  }

  std::string refusal(const std::string& taskId, const json::Json& input) {
    router_.sendSigned("assign", assignment(taskId, input, false));
    const auto frame = terminal(taskId, 120s);
    if (!frame) return "no terminal frame";
    if ((*frame)["type"] != "failed") return "not failed: " + frame->dump().substr(0, 300);
    return (*frame)["payload"].value("reason", std::string());
  }

  // A delivered PDF on disk, checked by qpdf, its pages read by pdftotext.
  std::vector<std::string> checkedPages(const std::string& bytes) {
    const fs::path file = dir_ / ("checked-" + std::to_string(++checked_) + ".pdf");
    documents::testing::writeFile(file, Bytes(bytes.begin(), bytes.end()));
    // Passes only on exit status 0. The qpdf command also exits with a nonzero status for mere
    // warnings, so a file it had to repair fails here.
    EXPECT_EQ(std::system(("qpdf --check '" + file.string() + "' > /dev/null 2>&1").c_str()), 0) << file;
    // Output that is not a number counts as 0 pages, which gives an empty list and fails the
    // caller's comparison.
    const int pages = std::atoi(commandOutput("qpdf --show-npages '" + file.string() + "'").c_str());
    std::vector<std::string> out;
    for (int p = 1; p <= pages; ++p) {
      // Setting the first and the last page to the same number, counted from 1, makes pdftotext
      // print that page alone.
      out.push_back(trimmed(commandOutput("pdftotext -f " + std::to_string(p) + " -l " + std::to_string(p) + " '" +
                                          file.string() + "' -")));
    }
    return out;
  }

  static std::string b64(const Bytes& bytes) { return json::base64Encode(bytes); }

  // Filled by the coordinator's upload handler and read by the test, so both sides take the mutex.
  struct Parts {
    std::mutex mutex;
    std::map<std::string, std::string> bodies;
  };
  std::shared_ptr<Parts> parts_ = std::make_shared<Parts>();
  int checked_ = 0;
  // The page texts differ within and between the two documents, so a page's text shows where it
  // came from after a merge or split.
  const Bytes three_ = documents::testing::textPdf({{"Page one"}, {"Page two"}, {"Page three"}});
  const Bytes two_ = documents::testing::textPdf({{"Second A"}, {"Second B"}});
};

TEST_F(PdfJobEndToEndTest, EveryOperationOnDocumentsMadeHere) {
  // The route is in place before the start, so no part can be uploaded before there is a handler
  // for it.
  collectParts();
  start();

  // Page count and text, inline, against the qpdf and pdftotext commands.
  const json::Json count = complete("pdf-count", {{"op", "page_count"}, {"pdf_b64", b64(three_)}});
  EXPECT_EQ(count["engine_used"], "pdfkit_ops");
  const json::Json counted = json::parse(count.value("inline_result_json", std::string("{}")));
  EXPECT_EQ(counted["object"], "pdf.ops.result");
  EXPECT_EQ(counted["page_count"], 3);
  EXPECT_EQ(counted["output_count"], 1);
  EXPECT_EQ(counted["usage"], json::Json({{"operations", 1}}));
  EXPECT_EQ(count["metering"]["operations"], 1.0);
  // qpdf counts the same bytes, so the service's answer of 3 is not the only witness.
  EXPECT_EQ(checkedPages(std::string(three_.begin(), three_.end())).size(), 3u);

  // The operation sits under "payload" here and at the top level in the other tasks; both forms
  // have to be understood.
  const json::Json text = complete("pdf-text", {{"payload", {{"op", "extract_text"}}}, {"pdf_b64", b64(three_)}});
  const std::string extracted = json::parse(text["inline_result_json"].get<std::string>())["text"];
  const std::vector<std::string> reference = checkedPages(std::string(three_.begin(), three_.end()));
  std::vector<std::string> pages;
  // Walks the lines, the last one also without a newline after it. For "a\nb" the first round
  // takes "a" and moves to 2; the second finds no newline, uses the end at 3, takes "b" and moves
  // to 4, past the end, which stops the loop. Blank lines are dropped, leaving one entry per page
  // to compare with the reference.
  for (std::size_t from = 0, at; (at = extracted.find('\n', from)) != std::string::npos || from < extracted.size();) {
    at = at == std::string::npos ? extracted.size() : at;
    if (const std::string line = trimmed(extracted.substr(from, at - from)); !line.empty()) pages.push_back(line);
    from = at + 1;
  }
  EXPECT_EQ(pages, reference);

  // Merge: the primary input, then the entries in order; uploaded.
  const json::Json merged =
      complete("pdf-merge", {{"op", "merge"}, {"pdf_b64", b64(two_)}, {"inputs", {{{"pdf_b64", b64(three_)}}}}}, true);
  const json::Json mergedResult = json::parse(merged["inline_result_json"].get<std::string>());
  // The merged file has 2 + 3 = 5 pages, as the check below shows, yet this field stays at 2.
  EXPECT_EQ(mergedResult["page_count"], 2) << "the first input's count";
  EXPECT_TRUE(mergedResult.contains("output_uri"));
  const auto mergedPdf = uploads_.body("pdf-merge");
  ASSERT_TRUE(mergedPdf);
  EXPECT_EQ(checkedPages(*mergedPdf),
            (std::vector<std::string>{"Second A", "Second B", "Page one", "Page two", "Page three"}));

  // Page extraction, small enough to come back inline.
  const json::Json picked =
      complete("pdf-pick", {{"op", "extract_pages"}, {"pages", "3, 1-2"}, {"pdf_b64", b64(three_)}});
  const json::Json pickedResult = json::parse(picked["inline_result_json"].get<std::string>());
  const auto pickedPdf = json::base64Decode(pickedResult["pdf_b64"].get<std::string>());
  ASSERT_TRUE(pickedPdf);
  EXPECT_EQ(checkedPages(std::string(pickedPdf->begin(), pickedPdf->end())),
            (std::vector<std::string>{"Page three", "Page one", "Page two"}));
  EXPECT_EQ(pickedResult["output_count"], 1);

  // Split: one part per range, uploaded under the task's prefix.
  const json::Json split = complete("pdf-split", {{"op", "split"}, {"pages", "1,2-3"}, {"pdf_b64", b64(three_)}}, false,
                                    coordinator_.baseUrl() + "/v1/artifacts/parts-split");
  const json::Json splitResult = json::parse(split["inline_result_json"].get<std::string>());
  EXPECT_EQ(splitResult["output_count"], 2);
  EXPECT_EQ(splitResult["outputs"].size(), 2u);
  // Metering follows the outputs: two ranges make two parts and 2.0 operations, where the page
  // count above made 1.0.
  EXPECT_EQ(split["metering"]["operations"], 2.0);
  {
    // The handler may still run on another thread, so the map is read under its lock. The parts
    // are named from 1, in the order of the ranges.
    std::lock_guard lock(parts_->mutex);
    ASSERT_EQ(parts_->bodies.size(), 2u);
    EXPECT_EQ(checkedPages(parts_->bodies["part-1.pdf"]), (std::vector<std::string>{"Page one"}));
    EXPECT_EQ(checkedPages(parts_->bodies["part-2.pdf"]), (std::vector<std::string>{"Page two", "Page three"}));
  }

  // Several parts and no prefix: a self-test describes them, any other task
  // is refused rather than losing them.
  const json::Json described =
      complete("selftest-split", {{"op", "split"}, {"pages", "1,2-3"}, {"pdf_b64", b64(three_)}});
  const json::Json describedResult = json::parse(described["inline_result_json"].get<std::string>());
  ASSERT_EQ(describedResult["outputs"].size(), 2u);
  // A SHA-256 digest has 32 bytes, which makes 64 hexadecimal digits.
  EXPECT_EQ(describedResult["outputs"][0]["output_sha256"].get<std::string>().size(), 64u);
  EXPECT_GT(describedResult["outputs"][1]["output_bytes"].get<int>(), 0);
  EXPECT_EQ(describedResult["note"], "selftest run \u2014 outputs not uploaded");
  EXPECT_NE(refusal("split-nowhere", {{"op", "split"}, {"pages", "1,2"}, {"pdf_b64", b64(three_)}})
                .find("split produced 2 outputs but the task carries no result_put_prefix_url"),
            std::string::npos);

  // Watermark: every page keeps its text and gains the stamp's.
  complete("pdf-stamp", {{"op", "watermark"}, {"text", "CONFIDENTIAL"}, {"pdf_b64", b64(three_)}}, true);
  const auto stamped = uploads_.body("pdf-stamp");
  ASSERT_TRUE(stamped);
  const std::vector<std::string> stampedPages = checkedPages(*stamped);
  ASSERT_EQ(stampedPages.size(), 3u);
  for (std::size_t i = 0; i < stampedPages.size(); ++i) {
    // Searched for and not compared, since the page's text now holds the stamp as well. The
    // reference is the text read before stamping.
    EXPECT_NE(stampedPages[i].find(reference[i]), std::string::npos) << stampedPages[i];
    // The rotated stamp comes back in pieces: its letters, in order.
    std::string letters;
    // Dropping all white space joins the pieces: "CON\nFIDEN\nTIAL" becomes "CONFIDENTIAL". The
    // page's own letters run into it, hence the search.
    for (const char c : stampedPages[i]) {
      if (!std::isspace(static_cast<unsigned char>(c))) letters += c;
    }
    EXPECT_NE(letters.find("CONFIDENTIAL"), std::string::npos) << stampedPages[i];
  }
  // Neither the input copies nor the working directories nor the outputs
  // stay in the service's scratch once the replies have left.
  const auto leftovers = [&] {
    std::size_t n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "service-tmp")) {
      // rfind() with position 0 tests for a prefix: it can match at the start of the name and
      // nowhere else.
      if (entry.path().filename().string().rfind("tv-xpc-pdf", 0) == 0) ++n;
    }
    return n;
  };
  // Counts again until nothing is left, for at most 10 s, because the cleanup may finish shortly
  // after the reply has arrived.
  EXPECT_TRUE(eventually([&] { return leftovers() == 0; }, 10s)) << leftovers() << " files left";
}

TEST_F(PdfJobEndToEndTest, ASealedSplitComesBackAsCiphertextThatOpensToItsParts) {
  start();
  // The sealer needs the executor's key, which the control plane learns some time after the start;
  // without the wait an empty optional would be dereferenced.
  ASSERT_TRUE(eventually([&] { return controlPlane_.provenExecutorKey().has_value(); }, 60s));
  const TestSealer sealer(crypto::P256PublicKey::fromX963(*controlPlane_.provenExecutorKey()), "executor-key-1",
                          router_.signer());
  const std::string document(three_.begin(), three_.end());
  // The header gives the byte length of the single payload as a list of one, and the operation's
  // options. The watermark text is written out as null because a split has none.
  const std::string header = R"({"op":"split","input_bytes":[)" + std::to_string(document.size()) +
                             R"(],"pages":"1,2-3","watermark_text":null})";
  const std::string_view payloads[] = {document};
  const std::string bundle = sealed::packInputBundle(SealedPDFKitOpsInputBundle::kMagic, header, payloads);
  const std::string taskId = "sealed-pdf-1";
  // Made for this task alone and used twice: to seal the assignment and to open its result.
  const crypto::Bytes taskKey = crypto::randomBytes(32);
  const TaskAssignment task =
      sealedAssignment(sealer, taskId, kWorkload, crypto::asBytes(bundle), taskKey, 1'073'872'896);
  router_.sendSigned("assign", task.toJson());

  const auto opened = openedSealedResult(sealer, taskKey, taskId, "pdfkit_ops:sealed_xpc_file_v1", "%PDF-");
  ASSERT_TRUE(opened);
  // Separates the metadata JSON from the file bytes, in which the parts lie back to back with no
  // marker between them.
  const sealed::OutputBundleView view = sealed::unpackOutputBundle(*opened, SealedPDFKitOpsOutputBundle::kMagic,
                                                                   SealedPDFKitOpsOutputBundle::kMetadataMaxBytes);
  const json::Json metadata = json::parse(view.resultJSON);
  EXPECT_EQ(metadata["output_kind"], "pdfs");
  EXPECT_EQ(metadata["content_type"], "application/pdf");
  EXPECT_EQ(metadata["output_count"], 2);
  EXPECT_EQ(metadata["usage"], json::Json({{"operations", 2}}));
  ASSERT_EQ(metadata["payload_bytes"].size(), 2u);
  const std::size_t first = metadata["payload_bytes"][0].get<std::size_t>();
  const std::size_t second = metadata["payload_bytes"][1].get<std::size_t>();
  // The stated lengths must cover the file exactly before they are used to cut it. With lengths
  // 1000 and 1500 the file has 2500 bytes, and the second part runs from 1000 to the end.
  ASSERT_EQ(view.file.size(), first + second);
  EXPECT_EQ(checkedPages(std::string(view.file.substr(0, first))), (std::vector<std::string>{"Page one"}));
  EXPECT_EQ(checkedPages(std::string(view.file.substr(first))), (std::vector<std::string>{"Page two", "Page three"}));
  // No plaintext, document or part stays in the service's scratch.
  const auto leftovers = [&] {
    std::size_t n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "service-tmp")) {
      const std::string name = entry.path().filename().string();
      // Wider than the check for plain jobs: it also counts the sealed job's own files and
      // anything ending in ".pdf". An entry that meets several conditions counts once.
      if (name.rfind("tv-sealed-", 0) == 0 || name.rfind("tv-xpc-pdf", 0) == 0 || entry.path().extension() == ".pdf")
        ++n;
    }
    return n;
  };
  EXPECT_TRUE(eventually([&] { return leftovers() == 0; }, 10s)) << leftovers() << " files left";
  commit(taskId);
}

TEST_F(PdfJobEndToEndTest, BombsAndLockedDocumentsAreRefusedAndTheServiceGoesOn) {
  start();
  struct Case {
    const char* what;
    Bytes pdf;
  } cases[] = {
      {"objects nested 2,000 deep", documents::testing::deeplyNestedPdf()},
      {"100,000 pages", documents::testing::hundredThousandPagePdf(true, true)},
      {"an image of 10 gigapixels", documents::testing::hugeImagePdf()},
      {"80 MiB of drawing instructions", documents::testing::hugeContentPdf()},
      {"encrypted with an empty password", documents::testing::encryptedCopy(three_)},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Fetched from the artifact bridge, as a large document would be.
    const std::string id = "bomb-input-" + std::to_string(n);
    downloads_.serve(
        id, DownloadArtifact{200, {{"Content-Type", "application/pdf"}}, std::string(c.pdf.begin(), c.pdf.end())});
    // One clock for both operations: the two refusals together must take less than 60 s.
    const auto started = std::chrono::steady_clock::now();
    for (const char* op : {"page_count", "extract_text"}) {
      const std::string taskId = "bomb-" + std::to_string(++n);
      TaskAssignment task = durableAssignment(taskId, kWorkload, "marketplace_standard");
      // The operation travels inline while the document is fetched from its address, so the task
      // carries both.
      task.inlineInputJSON = json::dump(json::Json{{"op", op}});
      task.inputURI = coordinator_.baseUrl() + DownloadRoutes::path(id);
      router_.sendSigned("assign", task.toJson());
      const auto frame = terminal(taskId, 120s);
      ASSERT_TRUE(frame) << c.what;
      const std::string reason = (*frame)["payload"].value("reason", std::string());
      EXPECT_NE(reason.find(kInvalidInput), std::string::npos) << c.what << " (" << op << "): " << reason;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << c.what;
  }
  // Requests the runner refuses before any service call.
  EXPECT_NE(refusal("no-op", {{"pdf_b64", b64(three_)}}).find("input_rejected: pdfkit_ops requires 'op'"),
            std::string::npos);
  // A merge needs further inputs besides the primary one, and none are given.
  EXPECT_NE(refusal("merge-alone", {{"op", "merge"}, {"pdf_b64", b64(three_)}})
                .find("input_rejected: pdfkit_ops has invalid operation options"),
            std::string::npos);
  // The document has three pages, so the range reaches past its end. This refusal carries the
  // contract's error and not "input_rejected".
  EXPECT_NE(refusal("bad-range", {{"op", "split"}, {"pages", "2-9"}, {"pdf_b64", b64(three_)}}).find(kInvalidInput),
            std::string::npos);
  // An ordinary document after all the refusals: its two pages must still be counted, which shows
  // that the service has kept working.
  const json::Json after = complete("after-bombs", {{"op", "page_count"}, {"pdf_b64", b64(two_)}});
  EXPECT_EQ(json::parse(after.value("inline_result_json", std::string("{}")))["page_count"], 2);
}

}  // namespace pdf_job
}  // namespace tolvane::testing
