// Build tool: turns Debian's festlex data (the CMU pronouncing dictionary in
// Festival's form and the WSJ part-of-speech lexicon) plus our committed
// overlay into the G2P resource bundle:
//   us_gold.json   common words (those the tag lexicon knows), with noun,
//                  verb and adjective variants where the dictionary has them
//   us_silver.json every other word, one pronunciation each, and the words
//                  of the system word list the dictionary lacks, spoken by
//                  the dictionary's own letter-to-sound rules
//   gb_gold.json / gb_silver.json   small British files from the overlay
//   en_pos.tsv     word, then its tags from most to least likely for that word
// Usage: voxmere_lexicon_generator CMUDICT POSLEX OVERLAY OUTDIR [LTSRULES WORDLIST]
#include "packages/voxmere/lexora/letter_to_sound.h"
#include "packages/voxmere/lexora/tables.h"
#include "packages/voxmere/lexora/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace lexora = tolvane::voxmere::lexora;
using nlohmann::json;

namespace {

struct Entry {
  std::string pos;
  std::string phonemes;
};

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// One line: ("word" pos (((p h) 1) ((p h) 0))). Stress 1 marks a primary
// stress; only the first one stays primary, later ones become secondary.
std::optional<std::pair<std::string, Entry>> parseCmuLine(const std::string& line) {
  if (line.size() < 4 || line[0] != '(' || line[1] != '"') return std::nullopt;
  auto close = line.find('"', 2);
  if (close == std::string::npos) return std::nullopt;
  std::string word = line.substr(2, close - 2);
  std::istringstream rest(line.substr(close + 1));
  std::string pos;
  rest >> pos;
  std::string body = line.substr(close + 1);
  std::string phonemes;
  bool primaryUsed = false;
  std::size_t at = 0;
  while ((at = body.find("((", at)) != std::string::npos) {
    while (at < body.size() && body[at] == '(') ++at;
    auto end = body.find(')', at);
    if (end == std::string::npos) return std::nullopt;
    std::istringstream phones(body.substr(at, end - at));
    auto digit = body.find_first_of("0123456789", end);
    if (digit == std::string::npos) return std::nullopt;
    const bool stressed = body[digit] != '0';
    std::string phone;
    while (phones >> phone) {
      const auto phoneme = lexora::cmuPhoneme(phone, stressed);
      if (!phoneme) return std::nullopt;
      if (phoneme->vowel && stressed) {
        phonemes += primaryUsed ? std::string(lexora::kSecondaryStress) : std::string(lexora::kPrimaryStress);
        primaryUsed = true;
      }
      phonemes += phoneme->text;
    }
    at = end;
  }
  if (phonemes.empty()) return std::nullopt;
  return std::make_pair(word, Entry{pos, phonemes});
}

// Tag keys for the dictionary's part-of-speech marks.
std::optional<std::string> tagKey(const std::string& pos) {
  if (pos == "n") return "NOUN";
  if (pos == "v") return "VERB";
  if (pos == "j") return "ADJ";
  if (pos == "dt") return "DT";
  if (pos == "v_p") return "VBD";
  return std::nullopt;
}

bool inVocabulary(const std::string& phonemes, const lexora::CharSet& vocab) {
  for (char32_t c : lexora::text::scalars(phonemes)) {
    if (!vocab.contains(c)) return false;
  }
  return true;
}

// The overlay's American phonemes in the British alphabet, for the small
// British files: entries that still hold American-only sounds are left out.
std::string toBritish(std::string s) {
  const std::pair<const char*, const char*> swaps[] = {{"ɑɹ", "ɑː"}, {"ɔɹ", "ɔː"}, {"ɜɹ", "ɜː"}, {"əɹ", "ə"},
                                                       {"O", "Q"},   {"æ", "a"},   {"ɾ", "t"},   {"ʔ", "t"},
                                                       {"ᵻ", "ɪ"}};
  for (const auto& [from, to] : swaps) s = lexora::text::replaceAll(s, from, to);
  return s;
}

// Approximate share of each treebank tag in newspaper text. The tag lexicon
// gives log P(word | tag); adding log P(tag) ranks a word's tags by
// P(tag | word), so "increase" is first a noun rather than a verb.
double logPrior(const std::string& tag) {
  static const std::map<std::string, double, std::less<>> shares{
      {"nn", 0.132},   {"in", 0.104},   {"nnp", 0.091},  {"dt", 0.083},   {"jj", 0.061},   {"nns", 0.060},
      {"punc", 0.110}, {"cd", 0.036},   {"rb", 0.032},   {"vbd", 0.031},  {"vb", 0.027},   {"cc", 0.025},
      {"to", 0.023},   {"vbz", 0.022},  {"vbn", 0.021},  {"prp", 0.018},  {"vbg", 0.015},  {"vbp", 0.014},
      {"md", 0.010},   {"pos", 0.009},  {"prp$", 0.009}, {"wdt", 0.004},  {"jjr", 0.003},  {"nnps", 0.003},
      {"rp", 0.003},   {"wp", 0.002},   {"wrb", 0.002},  {"jjs", 0.002},  {"rbr", 0.002},  {"ex", 0.001},
      {"rbs", 0.0005}, {"pdt", 0.0004}, {"fw", 0.0002},  {"uh", 0.0001}, {"sym", 0.0001}, {"ls", 0.0001}};
  auto it = shares.find(tag);
  return std::log(it == shares.end() ? 0.00005 : it->second);
}

void writeJson(const std::filesystem::path& path, const json& value) {
  std::ofstream out(path, std::ios::binary);
  out << value.dump(-1, ' ', false, json::error_handler_t::strict);
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 7) {
    std::cerr << "usage: " << argv[0] << " CMUDICT POSLEX OVERLAY OUTDIR [LTSRULES WORDLIST]\n";
    return 2;
  }
  try {
    const std::filesystem::path outDir = argv[4];
    std::filesystem::create_directories(outDir);

    // Tag lexicon: ("word" ((tag logp) ...) () ), tags ordered by likelihood.
    std::map<std::string, std::vector<std::pair<double, std::string>>> tags;
    {
      std::istringstream in(readFile(argv[2]));
      std::string line;
      while (std::getline(in, line)) {
        if (line.size() < 4 || line[0] != '(' || line[1] != '"') continue;
        auto close = line.find('"', 2);
        if (close == std::string::npos) continue;
        std::string word = line.substr(2, close - 2);
        std::string body = line.substr(close + 1);
        std::size_t at = body.find("((");
        if (at == std::string::npos) continue;
        ++at;
        while ((at = body.find('(', at)) != std::string::npos && body[at + 1] != ')') {
          auto end = body.find(')', at);
          std::istringstream pair(body.substr(at + 1, end - at - 1));
          std::string tag;
          double logp = 0;
          if (pair >> tag >> logp) tags[lexora::text::lower(word)].emplace_back(logp + logPrior(tag), tag);
          at = end + 1;
        }
      }
    }
    {
      std::ofstream out(outDir / "en_pos.tsv", std::ios::binary);
      for (auto& [word, list] : tags) {
        if (word.find_first_of("\t\n") != std::string::npos) continue;
        std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        out << word << '\t';
        for (std::size_t i = 0; i < list.size(); ++i) out << (i ? " " : "") << list[i].second;
        out << '\n';
      }
      if (!out) throw std::runtime_error("cannot write en_pos.tsv");
    }

    // Pronunciations, grouped by word in file order.
    std::map<std::string, std::vector<Entry>> words;
    std::size_t skipped = 0;
    {
      std::istringstream in(readFile(argv[1]));
      std::string line;
      while (std::getline(in, line)) {
        auto parsed = parseCmuLine(line);
        if (!parsed) {
          skipped += line.rfind("(\"", 0) == 0;
          continue;
        }
        if (!inVocabulary(parsed->second.phonemes, lexora::usVocab())) {
          ++skipped;
          continue;
        }
        words[parsed->first].push_back(parsed->second);
      }
    }

    json gold = json::object();
    json silver = json::object();
    for (const auto& [word, entries] : words) {
      std::set<std::string> distinct;
      for (const auto& e : entries) distinct.insert(e.phonemes);
      std::map<std::string, std::string> variants;
      for (const auto& e : entries) {
        if (auto key = tagKey(e.pos)) variants.emplace(*key, e.phonemes);
      }
      const bool common = tags.count(lexora::text::lower(word)) != 0;
      if (distinct.size() > 1 && !variants.empty()) {
        // The untagged pronunciation, else the first one, is the default.
        std::string fallback = entries.front().phonemes;
        for (const auto& e : entries) {
          if (e.pos == "nil") {
            fallback = e.phonemes;
            break;
          }
        }
        json object = json::object();
        object["DEFAULT"] = fallback;
        for (const auto& [key, phonemes] : variants) object[key] = phonemes;
        gold[word] = object;
      } else if (common) {
        gold[word] = entries.front().phonemes;
      } else {
        silver[word] = entries.front().phonemes;
      }
    }

    // Words of the system word list the dictionary lacks: the rules'
    // guesses, rated silver. Possessives and words with other marks are left
    // to the G2P's own rules; a capitalised name is entered in lower case.
    std::size_t guessed = 0;
    if (argc == 7) {
      const lexora::LetterToSound rules = lexora::LetterToSound::parse(readFile(argv[5]));
      std::istringstream in(readFile(argv[6]));
      std::string line;
      while (std::getline(in, line)) {
        if (line.size() < 2 || !std::all_of(line.begin(), line.end(), [](unsigned char c) { return std::isalpha(c); }))
          continue;
        const std::string word = lexora::text::lower(line);
        if (words.count(word) || words.count(line) || silver.contains(word) || gold.contains(word)) continue;
        const auto phones = rules.phones(word);
        if (!phones) continue;
        const auto phonemes = lexora::cmuPhonesToPhonemes(*phones);
        if (!phonemes || !inVocabulary(*phonemes, lexora::usVocab())) continue;
        silver[word] = *phonemes;
        ++guessed;
      }
    }

    // The overlay: entries the rules rely on; it replaces generated ones.
    json overlay = json::parse(readFile(argv[3]));
    json gbGold = json::object();
    for (const auto& [word, value] : overlay.items()) {
      silver.erase(word);
      gold[word] = value;
      if (value.is_string()) {
        std::string british = toBritish(value.get<std::string>());
        if (inVocabulary(british, lexora::gbVocab())) gbGold[word] = british;
      }
    }
    writeJson(outDir / "us_gold.json", gold);
    writeJson(outDir / "us_silver.json", silver);
    writeJson(outDir / "gb_gold.json", gbGold);
    writeJson(outDir / "gb_silver.json", json::object());
    std::cout << "lexicon: " << gold.size() << " gold, " << silver.size() << " silver, " << gbGold.size()
              << " British, " << tags.size() << " tagged words; " << guessed << " silver by letter-to-sound rules; "
              << skipped << " lines skipped\n";
  } catch (const std::exception& e) {
    std::cerr << "lexicon generation failed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
