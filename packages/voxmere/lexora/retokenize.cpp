/*
 * Turns tagged tokens into the units that are read together. Each token is cut by a regular
 * expression, and its pieces then pass a fixed series of tests: ready-made readings, currency
 * signs, dashes, punctuation, amounts, and a 2 between letters. What no test settles goes to
 * appendOrdinary, which joins it to an open group or starts a unit. A pending currency symbol is
 * carried from token to token, so the tokens must come in text order.
 */
#include "packages/voxmere/lexora/retokenize.h"

#include "packages/voxmere/lexora/lexora_matches.h"
#include "packages/voxmere/lexora/tables.h"
#include "packages/voxmere/lexora/text.h"

namespace tolvane::voxmere::lexora {
namespace {

const Regex& subtokenRegex() {
  // The order of the alternatives decides the cuts. A capital before a capitalised word is tried
  // before whole words, so "AFile" gives "A" and "File", while "PDFFile" has no such spot at its
  // start and stays whole. A minus belongs to a number just at the start of the text: "-5" is one
  // piece, "a-5" is three.
  static const Regex re(
      "^['\u2018\u2019]+|\\p{Lu}(?=\\p{Lu}\\p{Ll})|(?:^-)?(?:\\d?[,.]?\\d)+|[-_]+|['\u2018\u2019]{2,}|"
      "\\p{L}*?(?:['\u2018\u2019]\\p{L})*?\\p{Ll}(?=\\p{Lu})|\\p{L}+(?:['\u2018\u2019]\\p{L})*|"
      "[^-_\\p{L}'\u2018\u2019\\d]|['\u2018\u2019]+$");
  return re;
}

bool isAsciiLetter(std::string_view ch) {
  return ch.size() == 1 && ((ch[0] >= 'A' && ch[0] <= 'Z') || (ch[0] >= 'a' && ch[0] <= 'z'));
}

bool allAsciiLetters(std::string_view s) {
  for (auto ch : text::characters(s)) {
    if (!isAsciiLetter(ch)) return false;
  }
  return true;
}

std::vector<TokenRef> piecesOf(const TokenRef& token) {
  const auto& record = token->underscore;
  // A token that already has an alias or phonemes is passed on itself, uncut, so its reading is
  // not lost.
  if ((record && record->alias) || token->phonemes) return {token};
  std::vector<TokenRef> pieces;
  for (const auto& match : lexoraMatches(subtokenRegex(), token->text)) {
    // Pieces start with no whitespace, which marks them as touching the next one; the caller gives
    // the last piece the token's own whitespace.
    auto piece = makeToken(token->text.substr(match.begin, match.end - match.begin), token->tag, "");
    piece->startTS = token->startTS;
    piece->endTS = token->endTS;
    piece->underscore->stress = record ? record->stress : std::nullopt;
    piece->underscore->numFlags = record ? record->numFlags : std::string();
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

void appendOrdinary(std::vector<TokenUnit>& units, const TokenRef& piece) {
  if (!units.empty()) {
    // A group is open while its last piece has no space after it. In "well-known " the first two
    // pieces leave it open and "known" closes it. A settled unit is not a group, so it also ends
    // the run.
    if (auto* group = std::get_if<TokenGroup>(&units.back()); group && group->tokens.back()->whitespace.empty()) {
      piece->underscore->isHead = false;
      group->tokens.push_back(piece);
      return;
    }
  }
  if (!piece->whitespace.empty()) {
    units.emplace_back(piece);
  } else {
    units.emplace_back(TokenGroup{{piece}});
  }
}

}  // namespace

std::vector<TokenUnit> retokenize(const std::vector<TokenRef>& tokens) {
  std::vector<TokenUnit> units;
  std::optional<std::string> currency;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto& token = tokens[i];
    auto pieces = piecesOf(token);
    // A token with no matches is dropped together with its whitespace, and the line below needs at
    // least one piece.
    if (pieces.empty()) continue;
    pieces.back()->whitespace = token->whitespace;
    for (std::size_t j = 0; j < pieces.size(); ++j) {
      const auto& piece = pieces[j];
      auto& record = *piece->underscore;
      if (record.alias || piece->phonemes) {
        units.emplace_back(piece);
        continue;
      }
      if (piece->tag == "$" && currencies().count(piece->text)) {
        currency = piece->text;
        // The symbol itself is silent. Its text is kept in currency, to be recorded on the amount
        // that follows.
        piece->phonemes = "";
        record.rating = 4;
        units.emplace_back(piece);
        continue;
      }
      if (piece->tag == ":" && (piece->text == "-" || piece->text == "\u2013")) {
        piece->phonemes = "\u2014";
        record.rating = 3;
        units.emplace_back(piece);
        continue;
      }
      // A word of plain letters that was tagged as punctuation falls through and is treated as a
      // word.
      if (punctTags().count(piece->tag) && !allAsciiLetters(piece->text)) {
        auto it = punctTagPhonemes().find(piece->tag);
        if (it != punctTagPhonemes().end()) {
          piece->phonemes = it->second;
        } else {
          std::string kept;
          for (auto ch : text::characters(piece->text)) {
            if (puncts().contains(ch)) kept += ch;
          }
          // Text with no known punctuation mark ends up with an empty string, not an absent one,
          // so it counts as settled and silent.
          piece->phonemes = kept;
        }
        record.rating = 4;
        units.emplace_back(piece);
        continue;
      }
      if (currency) {
        if (piece->tag == "CD") {
          // The symbol goes on the last piece of the last number in a run: in "$ 5 6" it lands on
          // 6, not on 5.
          const bool lastPiece = j + 1 == pieces.size();
          const bool amountEnds = i + 1 == tokens.size() || tokens[i + 1]->tag != "CD";
          if (lastPiece && amountEnds) record.currency = currency;
        } else {
          // Another kind of word ends the wait for an amount. Pieces settled by the tests above
          // never get here and leave the symbol pending.
          currency.reset();
        }
      }
      // The bounds are tested first because both neighbours are read, and both must lie in the
      // same token: "b2b" qualifies.
      if (j > 0 && j + 1 < pieces.size() && piece->text == "2" &&
          text::isLetter(text::lastCharacter(pieces[j - 1]->text)) &&
          text::isLetter(text::firstCharacter(pieces[j + 1]->text))) {
        record.alias = "to";
      }
      if (record.alias || piece->phonemes) {
        units.emplace_back(piece);
      } else {
        appendOrdinary(units, piece);
      }
    }
  }
  for (auto& unit : units) {
    if (auto* group = std::get_if<TokenGroup>(&unit); group && group->tokens.size() == 1) {
      // The token is copied out first, because assigning to the unit destroys the group that holds
      // it.
      TokenRef only = group->tokens.front();
      unit = only;
    }
  }
  return units;
}

}  // namespace tolvane::voxmere::lexora
