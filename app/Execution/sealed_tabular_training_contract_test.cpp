/*
 * Tests the tabular training bundles in both directions. The table tests start from an input that
 * passes, change one thing per row, and compare both the failure raised and what is left on disk.
 * Two further tests pin the exact text of the result document and carry one job through the whole
 * path: seal, decode the request, verify the manifest, decrypt, unpack, pack, then seal and open
 * the output.
 */
#include "app/Execution/sealed_tabular_training_contract.h"

#include <gtest/gtest.h>

#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_contract_test_support.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace sealed_tabular_training_contract_test {

namespace fs = std::filesystem;
using testing::Failure;
using testing::kPassed;
using testing::failureOf;

// Gives a classify result that pack accepts beside a 5-byte model, so a row that edits one figure
// fails for that figure alone. The usage is 1/60 minute although the run took 0.5 s, because
// metering starts at one second.
std::string tabularResult(const std::function<void(json::Json&)>& edit = {}) {
  json::Json r = {
      {"object", "createml.train.result"}, {"engine", "createml:xpc_v1"}, {"task", "classify"},
      {"rows", 150},                       {"features", {"sepal", "petal"}}, {"model_bytes", 5},
      {"training_seconds", 0.5},           {"training_accuracy", 0.97},      {"validation_accuracy", 1.0},
      {"rmse", nullptr},                   {"content_type", "application/octet-stream"},
      {"usage", {{"minutes", 1.0 / 60}}},
  };
  // An empty std::function throws when called, hence the test for the default argument.
  if (edit) edit(r);
  return json::dump(r);
}

class SealedTabularTrainingTest : public testing::SealedJobFixture {};

TEST(SealedTabularTrainingRequestTest, KeySetAndCap) {
  // The decoded request is dropped; the shared helper needs only the error domain's name and a
  // call that raises.
  testing::expectRequestKeySetsAndCaps(
      {"SealedXPCCreateMLTrainContractError", [](auto d) { SealedXPCCreateMLTrainRequest::decode(d); }, false});
}

TEST_F(SealedTabularTrainingTest, InputBundleTable) {
  // 2 is the position of invalidInput in the error enum, counted from 0, so reordering the
  // enumerators breaks this.
  const Failure invalid{"SealedXPCCreateMLTrainContractError", 2};
  // Written by hand rather than with SealedCreateMLTrainInputBundle::header, since an integer
  // field could not hold row counts such as 1.5 or true.
  auto header = [](const std::string& rows, const std::string& bytes, const std::string& kind = "classify") {
    return R"({"target_column":"species","task_kind":")" + kind + R"(","maximum_rows":)" + rows + R"(,"csv_bytes":)" +
           bytes + "}";
  };
  const std::string csv = "a,b\n1,2\n";  // 8 bytes
  std::string header4096 = header("10", "8");
  // Pads with spaces just after the opening brace. JSON ignores them there, so only the length
  // changes: exactly 4,096 bytes here, the header limit, and 4,097 in the next string.
  header4096.insert(1, std::string(4'096 - header4096.size(), ' '));
  std::string header4097 = header4096;
  header4097.insert(1, " ");
  // Most rows differ from "valid" in one respect. The row with header length 0 passes the size 12
  // explicitly (8 bytes of magic, 4 of length), because a plain C string would end at the first
  // zero byte.
  const std::pair<const char*, std::pair<std::string, Failure>> cases[] = {
      {"valid", {testing::onePayloadBundle("TVCMLI01", header("10", "8"), csv), kPassed}},
      {"header of 4,096", {testing::onePayloadBundle("TVCMLI01", header4096, csv), kPassed}},
      {"header of 4,097", {testing::onePayloadBundle("TVCMLI01", header4097, csv), invalid}},
      {"header length 0", {std::string("TVCMLI01\0\0\0\0", 12) + csv, invalid}},
      {"one byte more", {testing::onePayloadBundle("TVCMLI01", header("10", "8"), csv + "x"), invalid}},
      {"one byte less", {testing::onePayloadBundle("TVCMLI01", header("10", "8"), csv.substr(1)), invalid}},
      {"csv_bytes 52,428,801", {testing::onePayloadBundle("TVCMLI01", header("10", "52428801"), csv), invalid}},
      {"rows 1.5", {testing::onePayloadBundle("TVCMLI01", header("1.5", "8"), csv), invalid}},
      {"rows 0", {testing::onePayloadBundle("TVCMLI01", header("0", "8"), csv), invalid}},
      {"rows true", {testing::onePayloadBundle("TVCMLI01", header("true", "8"), csv), invalid}},
      {"rows 100,001", {testing::onePayloadBundle("TVCMLI01", header("100001", "8"), csv), invalid}},
      {"rows 100,000", {testing::onePayloadBundle("TVCMLI01", header("100000", "8"), csv), kPassed}},
      {"unknown task", {testing::onePayloadBundle("TVCMLI01", header("10", "8", "cluster"), csv), invalid}},
      {"extra key",
       {testing::onePayloadBundle("TVCMLI01", header("10", "8").insert(1, R"("x":1,)"), csv), invalid}},
  };
  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    // A new directory for each row, so the emptiness check below sees only what this unpack left:
    // the CSV copy on success, nothing on failure.
    const fs::path directory = freshDirectory();
    EXPECT_EQ(failureOf([&] { SealedCreateMLTrainInputBundle::unpack(write(c.first), "task-1", directory); }), c.second);
    EXPECT_EQ(fs::is_empty(directory), c.second != kPassed);
  }
  const auto unpacked = SealedCreateMLTrainInputBundle::unpack(
      write(testing::onePayloadBundle("TVCMLI01", header("10", "8", "regress"), csv)), "task-1", freshDirectory());
  // The task ID comes from the caller's argument; the other three values come from the header.
  EXPECT_EQ(unpacked.request, (XPCCreateMLTrainRequest{"task-1", "species", "regress", 10}));
  // rfind with position 0 looks only at the start, so this is a prefix test.
  EXPECT_EQ(unpacked.file.filename().string().rfind("tv-sealed-createml-input-", 0), 0u);
  EXPECT_EQ(unpacked.file.extension(), ".csv");
  // The same bundle passed as "valid" above, so the refusal can only come from the dot in the task
  // ID.
  EXPECT_EQ(failureOf([&] {
              SealedCreateMLTrainInputBundle::unpack(
                  write(testing::onePayloadBundle("TVCMLI01", header("10", "8"), csv)), "task.1", freshDirectory());
            }),
            invalid);
}

TEST_F(SealedTabularTrainingTest, OutputTable) {
  // The content is the five letters of "model", which matches model_bytes 5 in tabularResult.
  const fs::path model = write("model");
  // 3 is the position of invalidOutput in the error enum.
  const Failure invalid{"SealedXPCCreateMLTrainContractError", 3};
  const std::pair<const char*, std::pair<std::string, Failure>> cases[] = {
      {"classify", {tabularResult(), kPassed}},
      {"classify with rmse", {tabularResult([](auto& r) { r["rmse"] = 0.3; }), invalid}},
      {"regress",
       {tabularResult([](auto& r) {
          // Turning the baseline into a valid regress result takes all four edits, as both
          // accuracies must be null for that task.
          r["task"] = "regress";
          r["training_accuracy"] = nullptr;
          r["validation_accuracy"] = nullptr;
          r["rmse"] = 0.3;
        }),
        kPassed}},
      {"regress with accuracy",
       {tabularResult([](auto& r) {
          // training_accuracy keeps its 0.97, and rmse stays null, which regress allows. One
          // leftover accuracy is thus enough to be refused.
          r["task"] = "regress";
          r["validation_accuracy"] = nullptr;
        }),
        invalid}},
      {"accuracy 1.0001", {tabularResult([](auto& r) { r["training_accuracy"] = 1.0001; }), invalid}},
      {"feature of 256 bytes", {tabularResult([](auto& r) { r["features"] = {std::string(256, 'f')}; }), invalid}},
      {"feature of 255 bytes", {tabularResult([](auto& r) { r["features"] = {std::string(255, 'f')}; }), kPassed}},
      {"empty feature", {tabularResult([](auto& r) { r["features"] = {""}; }), invalid}},
      {"1,025 features",
       {tabularResult([](auto& r) { r["features"] = json::Json(std::vector<std::string>(1'025, "f")); }), invalid}},
      {"model bytes off", {tabularResult([](auto& r) { r["model_bytes"] = 6; }), invalid}},
      {"minutes of a long run",
       {tabularResult([](auto& r) {
          // Seconds and minutes have to change together, since the usage is checked against the
          // seconds: 600 / 60 = 10. Whole numbers are accepted as well as fractions.
          r["training_seconds"] = 600;
          r["usage"]["minutes"] = 10;
        }),
        kPassed}},
  };
  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    // The counter gives each row an unused path, so the exists check cannot find the bundle of an
    // earlier row.
    const fs::path destination = dir_ / ("bundle-" + std::to_string(directories_++));
    EXPECT_EQ(failureOf([&] { SealedCreateMLTrainOutputBundle::pack(c.first, model, destination); }), c.second);
    EXPECT_EQ(fs::exists(destination), c.second == kPassed);
  }
  const fs::path big = dir_ / "big-model";
  { std::ofstream(big, std::ios::binary); }
  // Grows the empty file to one byte over kModelMaxBytes without writing the content. The stream's
  // own block has closed the file by then.
  fs::resize_file(big, 104'857'601);
  EXPECT_EQ(failureOf([&] { SealedCreateMLTrainOutputBundle::pack("not even JSON", big, dir_ / "never"); }), invalid)
      << "the model's size is checked before the result";
  fs::remove(big);
}

// The service writes the document beside the model from the trained
// response: its text (keys in their written order, an absent figure as
// null, at least a minute's sixtieth metered) and the pack's check of it.
TEST_F(SealedTabularTrainingTest, TheResultDocumentOfAResponseIsItsTextAndPassesThePack) {
  // rootMeanSquaredError is never set, which is why the expected text has "rmse":null rather than
  // lacking the key.
  XPCCreateMLTrainResponse response;
  response.taskID = "tabular-1";
  response.taskKind = "classify";
  response.rowCount = 150;
  response.featureColumns = {"sepal", "petal"};
  response.modelBytes = 5;
  response.trainingSeconds = 30.0;
  response.trainingAccuracy = 0.75;
  response.validationAccuracy = 0.5;
  const std::string document = SealedCreateMLTrainOutputBundle::resultDocument(response);
  // Compared as text, not as parsed JSON, so that the order of keys and the form of numbers (30.0,
  // not 30) are pinned too. The fractions used are exact in binary.
  EXPECT_EQ(document,
            R"({"object":"createml.train.result","engine":"createml:xpc_v1","task":"classify","rows":150,)"
            R"("features":["sepal","petal"],"model_bytes":5,"training_seconds":30.0,"training_accuracy":0.75,)"
            R"("validation_accuracy":0.5,"rmse":null,"content_type":"application/octet-stream",)"
            R"("usage":{"minutes":0.5}})");
  EXPECT_EQ(failureOf([&] { SealedCreateMLTrainOutputBundle::pack(document, write("model"), dir_ / "written"); }),
            kPassed);
  // 0.25 s is below the one-second minimum, so the minutes are 1/60 and not 0.25/60.
  response.trainingSeconds = 0.25;
  EXPECT_DOUBLE_EQ(
      json::parse(SealedCreateMLTrainOutputBundle::resultDocument(response))["usage"]["minutes"].get<double>(),
      1.0 / 60);
}

TEST_F(SealedTabularTrainingTest, ManifestRulesAndRoundTrip) {
  // The last value is the length of the CSV sealed below: "y\n1\n" is 4 bytes.
  const SealedCreateMLTrainInputBundle::Header header{"y", "classify", 50, 4};
  const Sealed s = seal("task-1", "createml_train",
                        testing::onePayloadBundle("TVCMLI01", SealedCreateMLTrainInputBundle::header(header), "y\n1\n"),
                        4'194'304, [](SealedExecutionManifest& m) {
                          // Set to exactly the output limit of kManifest, so the unedited manifest
                          // shows that the limit itself is allowed; one byte more is refused
                          // below.
                          m.output = {SealedArtifactDescriptor::kAlgorithm, 104'988'672, 4'194'304};
                        });
  const auto request =
      SealedXPCCreateMLTrainRequest::decode(SealedXPCCreateMLTrainRequest{s.signedManifest, "", ""}.encode());
  // Everything after this uses the manifest verified from the decoded request, not the values put
  // into seal.
  const SealedExecutionManifest m = verify(request.signedManifestJSON);
  auto fits = [&](const std::function<void(SealedExecutionManifest&)>& edit) {
    // Edits a copy, so no edit carries over into the next expectation.
    SealedExecutionManifest copy = m;
    edit(copy);
    return sealed::manifestFits(copy, SealedCreateMLTrainInputBundle::kManifest, std::nullopt);
  };
  EXPECT_TRUE(fits([](auto&) {}));
  EXPECT_FALSE(fits([](auto& c) { c.modelID = "m"; }));
  EXPECT_FALSE(fits([](auto& c) { c.input.ciphertextBytes = 52'559'873; }));
  EXPECT_FALSE(fits([](auto& c) { c.output.maximumCiphertextBytes = 104'988'673; }));
  const auto unpacked = SealedCreateMLTrainInputBundle::unpack(decryptFile(m, s.ciphertext, dir_.path()), m.taskID, freshDirectory());
  EXPECT_EQ(unpacked.request.maximumRows, 50);
  const fs::path model = write("model");
  const fs::path bundle = dir_ / "bundle.bin";
  SealedCreateMLTrainOutputBundle::pack(tabularResult(), model, bundle);
  const std::string opened = sealFileAndOpen(m, bundle, dir_.path());
  const auto view = sealed::unpackOutputBundle(opened, "TVCMLO01", SealedCreateMLTrainOutputBundle::kResultMaxBytes);
  // The result must come back byte for byte, as pack stores the text it was given and does not
  // write it anew.
  EXPECT_EQ(view.resultJSON, tabularResult());
  EXPECT_EQ(view.file, "model");
  const SealedXPCCreateMLTrainResponse response{m.taskID, m.input, 2.0, "createml_train:sealed_xpc_file_v1"};
  EXPECT_EQ(SealedXPCCreateMLTrainResponse::fromJson(response.toJson()), response);
}

}  // namespace sealed_tabular_training_contract_test
}  // namespace tolvane
