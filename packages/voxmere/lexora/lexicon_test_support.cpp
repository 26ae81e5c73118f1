/*
 * Builds the resource bundle that the tests load: small American and British lexicon files plus a
 * part-of-speech table, written into the fixture's directory. The constructor joins default
 * entries with a test's extra ones, and write replaces a file afterwards for cases that need
 * different content. A separate function locates the full generated bundle beside the running
 * executable, for callers that need real data.
 */
#include "packages/voxmere/lexora/lexicon_test_support.h"

#include <fstream>
#include <stdexcept>

namespace tolvane::voxmere::lexora::testing {
namespace {

// A bare member list without braces or a trailing comma, because object() adds the braces and may
// append more members after it.
const char* kDefaultGold = R"(
"A": "ˈA", "B": "bˈi", "D": "dˈi", "H": "ˈAʧ", "J": "ʤˈA", "O": "ˈO", "P": "pˈi", "S": "ˈɛs", "U": "jˈu",
"X": "ˈɛks", "Q": "kjˈu", "T": "tˈi", "N": "ˈɛn", "E": "ˈi", "C": "sˈi", "L": "ˈɛl", "R": "ˈɑɹ", "M": "ˈɛm",
"zero": "zˈiɹO", "one": "wˈʌn", "two": "tˈu", "three": "θɹˈi", "four": "fˈɔɹ", "five": "fˈIv", "six": "sˈɪks",
"seven": "sˈɛvən", "eight": "ˈAt", "nine": "nˈIn", "ten": "tˈɛn", "eleven": "ɪlˈɛvən", "twelve": "twˈɛlv",
"thirteen": "θˌɜɹtˈin", "fourteen": "fˌɔɹtˈin", "fifteen": "fˌɪftˈin", "sixteen": "sˌɪkstˈin",
"seventeen": "sˌɛvəntˈin", "eighteen": "ˌAtˈin", "nineteen": "nˌIntˈin", "twenty": "twˈɛnti",
"thirty": "θˈɜɹɾi", "forty": "fˈɔɹɾi", "fifty": "fˈɪfti", "sixty": "sˈɪksti", "seventy": "sˈɛvənti",
"eighty": "ˈAɾi", "ninety": "nˈInti", "hundred": "hˈʌndɹəd", "thousand": "θˈWzənd", "million": "mˈɪljən",
"oh": "ˈO", "minus": "mˈInəs", "point": "pˈYnt", "and": "ænd", "dollar": "dˈɑləɹ", "cent": "sˈɛnt",
"pound": "pˈWnd", "pence": "pˈɛns", "euro": "jˈʊɹO", "first": "fˈɜɹst", "second": "sˈɛkənd",
"thousandth": "θˈWzənθ", "hundredth": "hˈʌndɹədθ", "percent": "pəɹsˈɛnt", "dot": "dˈɑt", "versus": "vˈɜɹsəz",
"run": "ɹˈʌn", "make": "mˈAk", "dog": "dˈɔɡ", "dog's": "dˈɔɡz", "apple": "ˈæpəl", "cat": "kˈæt", "sit": "sˈɪt",
"walk": "wˈɔk", "rat": "ɹˈæt", "hello": "hɛlˈO", "world": "wˈɜɹld", "am": "ˈæm", "plus": "plˈʌs",
"used": {"DEFAULT": "jˈuzd", "VBD": "jˈust"},
"record": {"DEFAULT": "ɹˈɛkəɹd", "NOUN": "ɹˈɛkəɹd", "VERB": "ɹəkˈɔɹd"},
"read": {"DEFAULT": "ɹˈid", "VBD": "ɹˈɛd", "None": "ɹˈɪd"},
"well": "wˈɛl", "known": "nˈOn", "kilo": "kˈilO"
)";

const char* kDefaultSilver = R"("paris": "pˈɛɹɪs", "zed": "zˈɛd", "xylo": "zˈIlO")";

// One check after the write covers a failed open too, since a stream that did not open stays in
// the failed state.
void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Puts a comma between the two parts only when both have content: defaults and extra give
// {defaults,extra}, extra alone gives {extra}, and neither gives {}. Extra members come last, so a
// test that repeats a default key supplies the later value.
std::string object(const char* defaults, const std::string& extra, bool withDefaults) {
  std::string body = withDefaults ? defaults : "";
  if (!extra.empty()) body += std::string(body.empty() ? "" : ",") + extra;
  return "{" + body + "}";
}

}  // namespace

// The extra members and withDefaults shape the American files only; the British files and the tag
// table have fixed content.
LexiconFixture::LexiconFixture(const std::string& extraGold, const std::string& extraSilver, bool withDefaults) {
  writeFile(dir() / "us_gold.json", object(kDefaultGold, extraGold, withDefaults));
  writeFile(dir() / "us_silver.json", object(kDefaultSilver, extraSilver, withDefaults));
  writeFile(dir() / "gb_gold.json", R"({"hello": "həlˈQ", "A": "ˈA"})");
  writeFile(dir() / "gb_silver.json", "{}");
  // One word per line, then a tab, then its tags separated by spaces.
  writeFile(dir() / "en_pos.tsv",
            "the\tdt\nto\tto\nrecord\tnn vb jj\nrun\tvb nn\nrunning\tvbg\nruns\tvbz nns\nhad\tvbd\n"
            "nasa\tnnp\nparis\tnnp\nhello\tuh\nworld\tnn\nwell-known\tjj\nwell\trb\nknown\tvbn\n");
}

void LexiconFixture::write(const std::string& file, const std::string& content) const { writeFile(dir() / file, content); }

// Returns an empty path when the executable's link cannot be read or the bundle has no
// us_gold.json, so callers must test empty() before using it. The error_code overloads report
// these cases without throwing.
std::filesystem::path generatedBundleDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  auto dir = exe.parent_path() / "Voxmere_Lexora.bundle";
  if (!std::filesystem::is_regular_file(dir / "us_gold.json", ec)) return {};
  return dir;
}

}  // namespace tolvane::voxmere::lexora::testing
