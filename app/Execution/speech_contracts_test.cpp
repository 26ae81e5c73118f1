// Whisper, subtitle, Parakeet, diarization and on-device speech contracts.
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "app/Execution/contract_test_support.h"
#include "app/Execution/diarization_contract.h"
#include "app/Execution/parakeet_contract.h"
#include "app/Execution/speech_transcribe_contract.h"
#include "app/Execution/whisper_contract.h"

namespace tolvane {
namespace speech_contracts_test {

using contracts::testing::raisedCode;

// JSON allows trailing white space, so a request can be padded to an exact size.
std::string paddedTo(const std::string& json, std::size_t size) { return json + std::string(size - json.size(), ' '); }

// The decoded request is thrown away and just the outcome is kept, so a table row can hold nullopt
// for accepted input or the number of the error raised. Request has to be named at the call, since
// it cannot be deduced from the string.
template <class Request>
std::optional<int> decodeCode(const std::string& data) {
  return raisedCode([&] { Request::decode(data); });
}

// The lookup ignores case but neither trims nor strips its argument, so a caller has to pass the
// bare extension.
TEST(IsSupportedAudioExtensionTest, LowerCasedLookup) {
  // The list mixes lower, upper and mixed case, so a lookup that compared the text as given would
  // fail on WAV and Mp3.
  for (std::string_view ok : {"wav", "WAV", "Mp3", "aiff", "flac", "m4a", "mp4", "caf", "aac"})
    EXPECT_TRUE(isSupportedAudioExtension(ok)) << ok;
  // Near misses: a leading dot, a trailing space or a trailing newline makes an otherwise known
  // name fail, and so does the empty string.
  for (std::string_view bad : {".wav", "", "ogg", "wav ", "wav\n"}) EXPECT_FALSE(isSupportedAudioExtension(bad)) << bad;
}

// ---- Whisper transcription

const std::string kWhisperJSON =
    R"({"task_id":"w_1","model_id":"whisper-large-v3-turbo","signed_manifest_json":"bWFu","file_extension":"wav"})";

// The expected numbers are values of XPCWhisperContractError: 0 for a malformed request, 1 for the
// task id, 2 for the model, 3 for the manifest and 4 for the extension. A bad shape, size or idle
// time counts as malformed and has no number of its own.
TEST(XPCWhisperRequestTest, DecodeCases) {
  // A code of nullopt means that the request must be accepted. The name serves only to identify
  // the row when an expectation fails.
  struct Case {
    std::string name;
    std::string data;
    std::optional<int> code;
  };
  // The text stops just before the manifest value, so a row supplies that value and whatever
  // follows. Rows that need another task id or model have to spell out the whole object.
  const std::string head = R"({"task_id":"w_1","model_id":"whisper-large-v3-turbo","signed_manifest_json":)";
  // The "task id dot" row is wrong in its id, model, manifest and extension at once and still
  // expects 1, which fixes the task id as the first field checked. A manifest that is not base64
  // gives 0 because it fails while being decoded, whereas an empty one decodes well and is refused
  // later with 3. The cap is inclusive: 2,105,344 bytes pass and one more trailing space fails.
  const Case cases[] = {
      {"minimal", kWhisperJSON, std::nullopt},
      {"at byte cap", paddedTo(kWhisperJSON, 2'105'344), std::nullopt},
      {"over byte cap", paddedTo(kWhisperJSON, 2'105'345), 0},
      {"idle null", head + R"("bWFu","file_extension":"wav","resident_idle_seconds":null})", std::nullopt},
      {"idle 86400", head + R"("bWFu","file_extension":"wav","resident_idle_seconds":86400})", std::nullopt},
      {"idle 86401", head + R"("bWFu","file_extension":"wav","resident_idle_seconds":86401})", 0},
      {"idle -1", head + R"("bWFu","file_extension":"wav","resident_idle_seconds":-1})", 0},
      {"idle 10.5", head + R"("bWFu","file_extension":"wav","resident_idle_seconds":10.5})", 0},
      {"fifth key", head + R"("bWFu","file_extension":"wav","language":"en"})", 0},
      {"no extension", head + R"("bWFu"})", 0},
      {"manifest not base64", head + R"("bW Fu","file_extension":"wav"})", 0},
      {"manifest empty", head + R"("","file_extension":"wav"})", 3},
      {"model capitalised", R"({"task_id":"w_1","model_id":"Whisper-large-v3-turbo","signed_manifest_json":"bWFu","file_extension":"wav"})", 2},
      {"task id dot", R"({"task_id":"w.1","model_id":"x","signed_manifest_json":"","file_extension":"ogg"})", 1},
      {"extension WAV", head + R"("bWFu","file_extension":"WAV"})", std::nullopt},
      {"extension dot", head + R"("bWFu","file_extension":".wav"})", 4},
      {"extension empty", head + R"("bWFu","file_extension":""})", 4},
      {"extension ogg", head + R"("bWFu","file_extension":"ogg"})", 4},
      {"list", "[]", 0},
  };
  // Comparing optionals covers both directions: an unexpected error and a missing one each fail
  // the row.
  for (const Case& c : cases) EXPECT_EQ(decodeCode<XPCWhisperRequest>(c.data), c.code) << c.name;
  // A request without an idle time must encode to the very same text, which fixes the key order
  // and shows that an unset optional is left out and not written as null.
  const XPCWhisperRequest r = XPCWhisperRequest::decode(kWhisperJSON);
  EXPECT_EQ(r.encode(), kWhisperJSON);
  // The wire carries the manifest as base64 while the field holds the decoded bytes, so bWFu
  // becomes man. Code that fills the field by hand must not encode it first.
  EXPECT_EQ(r.signedManifestJSON, "man");
}

// Validation of a response answers with one error whichever field is wrong, so a row needs only a
// pass flag and no code.
TEST(XPCWhisperResponseTest, ValidateCases) {
  // The edit changes one valid response in place, so a row shows just the fields that matter to
  // it.
  struct Case {
    std::string name;
    std::function<void(XPCWhisperResponse&)> edit;
    bool passes;
  };
  // This string has to outlive the table, because two of the lambdas below hold it by reference
  // and read it only when the loop runs them.
  std::string multiByte;
  // Each pass adds one two-byte character, so 2,097,152 passes give exactly 4,194,304 bytes. The
  // cap counts bytes: one more such character makes 4,194,306 bytes and fails, though the
  // character count is still about half the cap.
  for (int i = 0; i < 4'194'304 / 2; ++i) multiByte += "\xc3\xa9";
  // Negative zero passes because it compares equal to zero, while NaN and infinity need a check
  // for finiteness. The row at the cap is a run of the letter x, so validation here looks at the
  // size of the result and not at whether it is JSON.
  const Case cases[] = {
      {"minimal", [](auto&) {}, true},
      {"audio 0 and duration -0", [](auto& r) { r.audioSeconds = 0; r.durationSeconds = -0.0; }, true},
      {"result empty", [](auto& r) { r.inlineResultJSON.clear(); }, false},
      {"result at cap", [](auto& r) { r.inlineResultJSON.assign(4'194'304, 'x'); }, true},
      {"result over cap", [](auto& r) { r.inlineResultJSON.assign(4'194'305, 'x'); }, false},
      {"multi-byte at cap", [&](auto& r) { r.inlineResultJSON = multiByte; }, true},
      {"multi-byte over cap", [&](auto& r) { r.inlineResultJSON = multiByte + "\xc3\xa9"; }, false},
      {"negative audio", [](auto& r) { r.audioSeconds = -1; }, false},
      {"negative duration", [](auto& r) { r.durationSeconds = -0.1; }, false},
      {"infinite audio", [](auto& r) { r.audioSeconds = std::numeric_limits<double>::infinity(); }, false},
      {"NaN duration", [](auto& r) { r.durationSeconds = std::nan(""); }, false},
      {"unknown model", [](auto& r) { r.modelID = "whisper-tiny"; }, false},
      {"bad task id", [](auto& r) { r.taskID = "w.1"; }, false},
  };
  for (const Case& c : cases) {
    // A new response is built on each pass, so the edit of one row cannot leak into the next.
    XPCWhisperResponse r{"w_1", "whisper-large-v3-turbo", R"({"text":"hi"})", 1.0, 3.5, std::nullopt};
    c.edit(r);
    // The value 7 is malformedResponse. A result over the cap gives it too, and not the separate
    // resultTooLarge.
    EXPECT_EQ(raisedCode([&] { r.validate(); }), c.passes ? std::nullopt : std::optional<int>(7)) << c.name;
  }
  const XPCWhisperResponse r{"w_1", "whisper-large-v3-turbo", "{}", 1.0, 3.5, true};
  // With the optional flag set, resident_hit comes last. The doubles keep a fraction, as in 1.0,
  // and the result document travels as a JSON string and not as a nested object.
  EXPECT_EQ(r.encode(),
            R"({"task_id":"w_1","model_id":"whisper-large-v3-turbo","inline_result_json":"{}","duration_seconds":1.0,)"
            R"("audio_seconds":3.5,"resident_hit":true})");
  // Reading the encoded text back must restore an equal value, including the flag that is true
  // here and absent in the table above.
  EXPECT_EQ(contracts::decodeStandard<XPCWhisperResponse>(r.encode(), XPCWhisperContractError::malformedResponse), r);
}

// ---- Whisper subtitles

TEST(XPCWhisperSubtitleRequestTest, DecodeCases) {
  // This head already holds the manifest and ends in a comma, so a row adds only the extension,
  // the format and any further keys.
  const std::string head = R"({"task_id":"s_1","model_id":"whisper-large-v3-turbo","signed_manifest_json":"bWFu",)";
  const std::string good = head + R"("file_extension":"m4a","format":"vtt"})";
  // The codes agree with plain transcription up to 4, and 5 is added for a bad format.
  struct Case {
    std::string name;
    std::string data;
    std::optional<int> code;
  };
  // The format is matched exactly, so SRT and a padded srt give 5, although extensions ignore
  // case. The row with both a bad extension and a bad format expects 4, so the extension is
  // checked first. A missing format is a matter of shape and gives 0.
  const Case cases[] = {
      {"minimal", good, std::nullopt},
      {"full", head + R"("file_extension":"m4a","format":"srt","resident_idle_seconds":0})", std::nullopt},
      {"at byte cap", paddedTo(good, 2'105'344), std::nullopt},
      {"over byte cap", paddedTo(good, 2'105'345), 0},
      {"no format", head + R"("file_extension":"m4a"})", 0},
      {"extra key", head + R"("file_extension":"m4a","format":"srt","x":1})", 0},
      {"idle 86401", head + R"("file_extension":"m4a","format":"srt","resident_idle_seconds":86401})", 0},
      {"format SRT", head + R"("file_extension":"m4a","format":"SRT"})", 5},
      {"format padded", head + R"("file_extension":"m4a","format":" srt"})", 5},
      {"bad extension before bad format", head + R"("file_extension":"ogg","format":"txt"})", 4},
      {"manifest empty", R"({"task_id":"s_1","model_id":"whisper-large-v3-turbo","signed_manifest_json":"","file_extension":"m4a","format":"vtt"})", 3},
      {"model unknown", R"({"task_id":"s_1","model_id":"m","signed_manifest_json":"bWFu","file_extension":"m4a","format":"vtt"})", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeCode<XPCWhisperSubtitleRequest>(c.data), c.code) << c.name;
  // No idle time is present in this text, so an exact match also shows that the key is omitted
  // when unset.
  EXPECT_EQ(XPCWhisperSubtitleRequest::decode(good).encode(), good);
  // The inner braces fill the fields shared with plain transcription, with the idle time last, and
  // the outer value is the format.
  const XPCWhisperSubtitleRequest full{{"s_1", "whisper-large-v3-turbo", "man", "m4a", 60}, "srt"};
  // On the wire the optional idle time goes between the extension and the format. Moving the
  // format ahead of the shared fields would break this exact comparison.
  EXPECT_EQ(full.encode(), head + R"("file_extension":"m4a","resident_idle_seconds":60,"format":"srt"})");
  EXPECT_EQ(XPCWhisperSubtitleRequest::decode(full.encode()), full);
}

// The subtitle response obeys the limits of the plain one and adds a check of its format.
TEST(XPCWhisperSubtitleResponseTest, ValidateCases) {
  // Both durations are zero on purpose: the starting value sits on the lowest permitted edge, and
  // the next line proves it valid before any edit is tried.
  XPCWhisperSubtitleResponse r{{"s_1", "whisper-large-v3-turbo", "{}", 0, 0, std::nullopt}, "srt"};
  EXPECT_EQ(raisedCode([&] { r.validate(); }), std::nullopt);
  // The element type is spelled out because each lambda has a type of its own, and a bare braced
  // list of them could not be deduced.
  for (auto edit : std::initializer_list<std::function<void(XPCWhisperSubtitleResponse&)>>{
           [](auto& x) { x.format = "SRT"; }, [](auto& x) { x.inlineResultJSON.clear(); },
           [](auto& x) { x.audioSeconds = -1; }, [](auto& x) { x.modelID = "x"; },
           [](auto& x) { x.inlineResultJSON.assign(4'194'305, 'x'); }}) {
    // Working on a copy keeps r valid, both for the next edit and for the encoding checks after
    // the loop.
    XPCWhisperSubtitleResponse bad = r;
    edit(bad);
    // The value is 8 here and 7 for plain transcription, since invalidFormat takes a place of its
    // own and moves the later cases up by one.
    EXPECT_EQ(raisedCode([&] { bad.validate(); }), 8);
  }
  // The unset resident_hit is left out altogether, and format follows the shared fields.
  EXPECT_EQ(r.encode(),
            R"({"task_id":"s_1","model_id":"whisper-large-v3-turbo","inline_result_json":"{}",)"
            R"("duration_seconds":0.0,"audio_seconds":0.0,"format":"srt"})");
  EXPECT_EQ(contracts::decodeStandard<XPCWhisperSubtitleResponse>(r.encode(),
                                                                  XPCWhisperSubtitleContractError::malformedResponse),
            r);
}

// ---- Parakeet

TEST(XPCParakeetASRRequestTest, DecodeCases) {
  // The closing brace is left off, so a row can append an optional key or just end the object.
  const std::string head = R"({"task_id":"p_1","model_id":"parakeet-tdt-0.6b-v3","signed_manifest_json":"bWFu","file_extension":"wav")";
  struct Case {
    std::string name;
    std::string data;
    std::optional<int> code;
  };
  // A null language counts as absent, but an unknown key such as locale is refused with 0 and not
  // ignored. Several model ids are accepted, yet the bare name parakeet is not, so the id has to
  // match in full.
  const Case cases[] = {
      {"minimal", head + "}", std::nullopt},
      {"at byte cap", paddedTo(head + "}", 2'105'344), std::nullopt},
      {"over byte cap", paddedTo(head + "}", 2'105'345), 0},
      {"language null", head + R"(,"language":null})", std::nullopt},
      {"other key", head + R"(,"locale":"en"})", 0},
      {"missing extension", R"({"task_id":"p_1","model_id":"parakeet-tdt-0.6b-v3","signed_manifest_json":"bWFu"})", 0},
      {"other model", R"({"task_id":"p_1","model_id":"parakeet-tdt-ctc-110m","signed_manifest_json":"bWFu","file_extension":"flac"})", std::nullopt},
      {"unknown model", R"({"task_id":"p_1","model_id":"parakeet","signed_manifest_json":"bWFu","file_extension":"wav"})", 2},
      {"bad extension", R"({"task_id":"p_1","model_id":"parakeet-tdt-0.6b-ja","signed_manifest_json":"bWFu","file_extension":"ogg"})", 4},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeCode<XPCParakeetASRRequest>(c.data), c.code) << c.name;
}

// A hint is a language of two or three letters, optionally followed by one hyphen and a region
// part.
TEST(XPCParakeetASRRequestTest, LanguageHint) {
  struct Case {
    std::string language;
    bool valid;
  };
  // The region part may have eight characters, as in abc-abcdefgh, but not nine. A second
  // hyphenated part fails, so zh-Hant-TW is refused here although the on-device locale check
  // accepts it. An empty string is not the same as no hint: it is checked and fails.
  const Case cases[] = {{"en", true},    {"EN", true},          {"haw", true},   {"pt-BR", true},
                        {"es-419", true}, {"e", false},          {"engl", false}, {"en_US", false},
                        {"en-", false},  {"", false},            {"zh-Hant-TW", false},
                        {"abc-abcdefgh", true}, {"abc-abcdefghi", false}};
  for (const Case& c : cases) {
    // The request is built directly and only validated, so JSON decoding plays no part and 5 can
    // come only from the language check.
    XPCParakeetASRRequest r{"p_1", "parakeet-tdt-0.6b-v2", "m", "wav", c.language};
    EXPECT_EQ(raisedCode([&] { r.validate(); }), c.valid ? std::nullopt : std::optional<int>(5)) << c.language;
  }
  XPCParakeetASRRequest r{"p_1", "parakeet-tdt-0.6b-v2", "m", "wav", "pt-BR"};
  // The manifest passes through base64 on the way out and back, so equality covers that step as
  // well as the language.
  EXPECT_EQ(XPCParakeetASRRequest::decode(r.encode()), r);
}

// Parakeet responses accept their own family of models only: the Whisper id that is valid in the
// tests above is refused here.
TEST(XPCParakeetASRResponseTest, ValidateCases) {
  // A negative zero duration is part of the valid starting value, so the check must compare with
  // zero and not look at the sign bit.
  XPCParakeetASRResponse r{"p_1", "parakeet-tdt-0.6b-v3", "{}", -0.0, 0};
  EXPECT_EQ(raisedCode([&] { r.validate(); }), std::nullopt);
  for (auto edit : std::initializer_list<std::function<void(XPCParakeetASRResponse&)>>{
           [](auto& x) { x.modelID = "whisper-large-v3-turbo"; }, [](auto& x) { x.inlineResultJSON.clear(); },
           [](auto& x) { x.audioSeconds = -1; }, [](auto& x) { x.durationSeconds = std::nan(""); },
           [](auto& x) { x.inlineResultJSON.assign(4'194'305, 'x'); }}) {
    XPCParakeetASRResponse bad = r;
    edit(bad);
    // The value is 9, as this enum also has cases for a bad language and for a timeout ahead of
    // malformedResponse.
    EXPECT_EQ(raisedCode([&] { bad.validate(); }), 9);
  }
  // The sign of negative zero survives encoding, so text built from such a value differs from 0.0
  // even though the two numbers compare equal.
  EXPECT_EQ(r.encode(),
            R"({"task_id":"p_1","model_id":"parakeet-tdt-0.6b-v3","inline_result_json":"{}","duration_seconds":-0.0,"audio_seconds":0.0})");
}

// ---- Diarization

TEST(XPCDiarizationRequestTest, DecodeCases) {
  // Diarization names no model, so its codes move down by one: 2 is the manifest, 3 the extension
  // and 4 the speaker count.
  const std::string head = R"({"task_id":"d_1","signed_manifest_json":"bWFu","file_extension":"mp3")";
  struct Case {
    std::string name;
    std::string data;
    std::optional<int> code;
  };
  // A whole number outside 1 to 64 decodes and is then refused with 4, whereas 2.5 is not an
  // integer and already fails as malformed with 0. This differs from the idle time, where a value
  // out of range gives 0. A bad extension is reported ahead of a bad count.
  const Case cases[] = {
      {"minimal", head + "}", std::nullopt},
      {"speakers null", head + R"(,"number_of_speakers":null})", std::nullopt},
      {"speakers 1", head + R"(,"number_of_speakers":1})", std::nullopt},
      {"speakers 64", head + R"(,"number_of_speakers":64})", std::nullopt},
      {"speakers 0", head + R"(,"number_of_speakers":0})", 4},
      {"speakers 65", head + R"(,"number_of_speakers":65})", 4},
      {"speakers -3", head + R"(,"number_of_speakers":-3})", 4},
      {"speakers 2.5", head + R"(,"number_of_speakers":2.5})", 0},
      {"model_id key", head + R"(,"model_id":"x"})", 0},
      {"at byte cap", paddedTo(head + "}", 2'105'344), std::nullopt},
      {"over byte cap", paddedTo(head + "}", 2'105'345), 0},
      {"MP3", R"({"task_id":"d_1","signed_manifest_json":"bWFu","file_extension":"MP3"})", std::nullopt},
      {"bad extension before bad count", R"({"task_id":"d_1","signed_manifest_json":"bWFu","file_extension":".mp3","number_of_speakers":0})", 3},
      {"manifest empty", R"({"task_id":"d_1","signed_manifest_json":"","file_extension":"mp3"})", 2},
      {"task id empty", R"({"task_id":"","signed_manifest_json":"bWFu","file_extension":"mp3"})", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeCode<XPCDiarizationRequest>(c.data), c.code) << c.name;
  const XPCDiarizationRequest r{"d_1", "man", "mp3", 4};
  // The optional speaker count is written after the required keys, so the head of the table can be
  // reused unchanged.
  EXPECT_EQ(r.encode(), head + R"(,"number_of_speakers":4})");
}

// Unlike the Whisper and Parakeet responses, this one needs an audio length above zero, while a
// processing time of zero is still fine.
TEST(XPCDiarizationResponseTest, ValidateCases) {
  // The smallest positive double must pass, so the check is a plain comparison with zero and has
  // no minimum length or tolerance.
  XPCDiarizationResponse r{"d_1", "{}", 0, std::numeric_limits<double>::denorm_min()};
  EXPECT_EQ(raisedCode([&] { r.validate(); }), std::nullopt);
  // Negative zero fails along with zero, because neither is greater than zero.
  for (auto edit : std::initializer_list<std::function<void(XPCDiarizationResponse&)>>{
           [](auto& x) { x.audioSeconds = 0; }, [](auto& x) { x.audioSeconds = -0.0; },
           [](auto& x) { x.inlineResultJSON.assign(4'194'305, 'x'); }, [](auto& x) { x.taskID = "d.1"; }}) {
    XPCDiarizationResponse bad = r;
    edit(bad);
    EXPECT_EQ(raisedCode([&] { bad.validate(); }), 7);
  }
  // A plain 2 replaces the tiny value first, so the round trip does not depend on how so small a
  // number is written as text.
  r.audioSeconds = 2;
  EXPECT_EQ(contracts::decodeStandard<XPCDiarizationResponse>(r.encode(), XPCDiarizationContractError::malformedResponse), r);
}

// ---- On-device speech transcription

TEST(XPCSpeechTranscribeRequestTest, DecodeCases) {
  // This request carries neither a model nor a manifest, and its three keys are all required.
  const std::string good = R"({"task_id":"st_1","locale_id":"en-US","file_extension":"aiff"})";
  struct Case {
    std::string name;
    std::string data;
    std::optional<int> code;
  };
  // The cap is far lower than for the other requests, 8,192 bytes, and again inclusive. A null
  // locale gives 0 because the key is required, unlike the optional Parakeet language, where null
  // means absent. Code 3 is the extension, as 2 belongs to the locale.
  const Case cases[] = {
      {"minimal", good, std::nullopt},
      {"at byte cap", paddedTo(good, 8'192), std::nullopt},
      {"over byte cap", paddedTo(good, 8'193), 0},
      {"no locale", R"({"task_id":"st_1","file_extension":"aiff"})", 0},
      {"locale null", R"({"task_id":"st_1","locale_id":null,"file_extension":"aiff"})", 0},
      {"fourth key", R"({"task_id":"st_1","locale_id":"en","file_extension":"aiff","x":1})", 0},
      {"AIFF", R"({"task_id":"st_1","locale_id":"en","file_extension":"AIFF"})", std::nullopt},
      {"dot extension", R"({"task_id":"st_1","locale_id":"en","file_extension":".aiff"})", 3},
      {"task id 129", R"({"task_id":")" + std::string(129, 't') + R"(","locale_id":"en","file_extension":"wav"})", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeCode<XPCSpeechTranscribeRequest>(c.data), c.code) << c.name;
  EXPECT_EQ(XPCSpeechTranscribeRequest::decode(good).encode(), good);
}

// The locale check allows more parts than the Parakeet hint: a language followed by up to three
// hyphenated parts.
TEST(XPCSpeechTranscribeRequestTest, LocalePattern) {
  // The longest shape allowed is shown by ab-cd-ef-gh, with four parts in all. Case does not
  // matter.
  for (std::string locale : {"en", "EN", "en-US", "es-419", "zh-Hant-TW", "sr-Latn-RS", "ab-cd-ef-gh"}) {
    XPCSpeechTranscribeRequest r{"st_1", locale, "wav"};
    EXPECT_EQ(raisedCode([&] { r.validate(); }), std::nullopt) << locale;
  }
  // A fifth part fails, as does a language of one or seven letters. The string en-US-POSIX-x has
  // only four parts, so it is their form and not their number that is refused. The trailing
  // newline shows that the match must reach the very end of the string.
  for (std::string locale : {"e", "english", "en_US", "en-", "en-US-POSIX-x", "ab-cd-ef-gh-ij", "", "en\n"}) {
    XPCSpeechTranscribeRequest r{"st_1", locale, "wav"};
    EXPECT_EQ(raisedCode([&] { r.validate(); }), 2) << locale;
  }
}

// This is the one response in this group whose result must parse as a JSON object, and it also
// bounds the number of segments.
TEST(XPCSpeechTranscribeResponseTest, ValidateCases) {
  struct Case {
    std::string name;
    std::function<void(XPCSpeechTranscribeResponse&)> edit;
    bool passes;
  };
  // The size rows need a real object of exact length, because a run of letters would fail as
  // invalid JSON and prove nothing about the cap. Segments run from 1 to 500. Audio must be longer
  // than zero, but the processing time may be zero.
  const Case cases[] = {
      {"minimal", [](auto&) {}, true},
      {"empty object", [](auto& r) { r.inlineResultJSON = "{}"; }, true},
      {"array", [](auto& r) { r.inlineResultJSON = "[]"; }, false},
      {"bare number", [](auto& r) { r.inlineResultJSON = "3"; }, false},
      {"not json", [](auto& r) { r.inlineResultJSON = "{"; }, false},
      {"segments 0", [](auto& r) { r.segmentCount = 0; }, false},
      {"segments 500", [](auto& r) { r.segmentCount = 500; }, true},
      {"segments 501", [](auto& r) { r.segmentCount = 501; }, false},
      {"audio 0", [](auto& r) { r.audioSeconds = 0; }, false},
      {"duration 0", [](auto& r) { r.durationSeconds = 0; }, true},
      {"result over cap", [](auto& r) { r.inlineResultJSON = contracts::testing::jsonObjectOfSize(4'194'305); }, false},
      {"result at cap", [](auto& r) { r.inlineResultJSON = contracts::testing::jsonObjectOfSize(4'194'304); }, true},
  };
  for (const Case& c : cases) {
    XPCSpeechTranscribeResponse r{"st_1", R"({"segments":[]})", 0.5, 2.0, 1};
    c.edit(r);
    // The value 12 is malformedResponse, the last case of the longest of these enums.
    EXPECT_EQ(raisedCode([&] { r.validate(); }), c.passes ? std::nullopt : std::optional<int>(12)) << c.name;
  }
  const XPCSpeechTranscribeResponse r{"st_1", "{}", 0.5, 2.0, 1};
  EXPECT_EQ(r.encode(),
            R"({"task_id":"st_1","inline_result_json":"{}","duration_seconds":0.5,"audio_seconds":2.0,"segment_count":1})");
}

// The texts are compared in full, including prefixes such as "input_rejected: " and
// "provider_timeout: " that only some of them carry. Rewording a message therefore means changing
// its row here.
TEST(SpeechContractErrorTest, Messages) {
  struct Case {
    std::string_view actual, expected;
  };
  using W = XPCWhisperContractError;
  using S = XPCWhisperSubtitleContractError;
  using P = XPCParakeetASRContractError;
  using D = XPCDiarizationContractError;
  using T = XPCSpeechTranscribeContractError;
  const Case cases[] = {
      {errorDescription(W::malformedRequest), "Whisper XPC request is malformed"},
      {errorDescription(W::invalidTaskID), "Whisper XPC request has an invalid task id"},
      {errorDescription(W::invalidModel), "Whisper XPC request names an unsupported model"},
      {errorDescription(W::invalidManifest), "Whisper XPC request requires a bounded signed model manifest"},
      {errorDescription(W::invalidInput), "Whisper XPC request has an unsupported audio format"},
      {errorDescription(W::inputTooLarge), "input_rejected: Whisper input exceeds the 500 MiB worker limit"},
      {errorDescription(W::resultTooLarge), "Whisper worker result exceeds the 4 MiB limit"},
      {errorDescription(W::malformedResponse), "Whisper worker returned an invalid response"},
      {errorDescription(S::malformedRequest), "Whisper subtitle XPC request is malformed"},
      {errorDescription(S::invalidTaskID), "Whisper subtitle XPC request has an invalid task id"},
      {errorDescription(S::invalidModel), "Whisper subtitle XPC request names an unsupported model"},
      {errorDescription(S::invalidManifest), "Whisper subtitle XPC request requires signed workload authorization"},
      {errorDescription(S::invalidInput), "Whisper subtitle XPC request has an unsupported audio format"},
      {errorDescription(S::invalidFormat), "Whisper subtitle format must be srt or vtt"},
      {errorDescription(S::inputTooLarge), "input_rejected: subtitle audio exceeds the 500 MiB worker limit"},
      {errorDescription(S::resultTooLarge), "Whisper subtitle result exceeds the 4 MiB limit"},
      {errorDescription(S::malformedResponse), "Whisper subtitle worker returned an invalid response"},
      {errorDescription(P::malformedRequest), "Parakeet ASR XPC request is malformed"},
      {errorDescription(P::invalidTaskID), "Parakeet ASR XPC request has an invalid task id"},
      {errorDescription(P::invalidModel), "Parakeet ASR XPC request names an unsupported model"},
      {errorDescription(P::invalidManifest), "Parakeet ASR XPC request requires a bounded signed model manifest"},
      {errorDescription(P::invalidInput), "Parakeet ASR XPC request has an unsupported audio format"},
      {errorDescription(P::invalidLanguage), "Parakeet ASR XPC request has an invalid language hint"},
      {errorDescription(P::inputTooLarge), "input_rejected: Parakeet ASR input exceeds the 500 MiB worker limit"},
      {errorDescription(P::resultTooLarge), "Parakeet ASR worker result exceeds the 4 MiB limit"},
      {errorDescription(P::executionTimedOut), "provider_timeout: Parakeet ASR isolated execution exceeded its bounded deadline"},
      {errorDescription(P::malformedResponse), "Parakeet ASR worker returned an invalid response"},
      {errorDescription(D::malformedRequest), "Diarization XPC request is malformed"},
      {errorDescription(D::invalidTaskID), "Diarization XPC request has an invalid task id"},
      {errorDescription(D::invalidManifest), "Diarization XPC request requires a bounded signed model manifest"},
      {errorDescription(D::invalidInput), "Diarization XPC request has an unsupported audio format"},
      {errorDescription(D::invalidSpeakerCount), "Diarization speaker count must be between 1 and 64"},
      {errorDescription(D::inputTooLarge), "input_rejected: diarization input exceeds the 500 MiB worker limit"},
      {errorDescription(D::resultTooLarge), "Diarization worker result exceeds the 4 MiB limit"},
      {errorDescription(D::malformedResponse), "Diarization worker returned an invalid response"},
      {errorDescription(T::malformedRequest), "on-device speech XPC request is malformed"},
      {errorDescription(T::invalidTaskID), "on-device speech XPC request has an invalid task id"},
      {errorDescription(T::invalidLocale), "input_rejected: speech locale is invalid"},
      {errorDescription(T::invalidInput), "input_rejected: speech audio format is unsupported"},
      {errorDescription(T::inputTooLarge), "input_rejected: speech audio exceeds the 500 MiB worker limit"},
      {errorDescription(T::authorizationRequired), "speech recognition is not authorized for the Tolvane app"},
      {errorDescription(T::localeUnavailable), "requested on-device speech locale is unavailable"},
      {errorDescription(T::onDeviceUnavailable), "the requested locale has no installed on-device speech model"},
      {errorDescription(T::dictationDisabled), "Dictation is disabled on this computer"},
      {errorDescription(T::emptyTranscript), "on-device speech produced no billable transcript"},
      {errorDescription(T::timedOut), "on-device speech recognition timed out"},
      {errorDescription(T::resultTooLarge), "on-device speech result exceeds the 4 MiB limit"},
      {errorDescription(T::malformedResponse), "on-device speech worker returned an invalid response"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
  // The tests above compare errors as plain numbers, so the numbering is part of the contract.
  // With thirteen cases counted from zero the last is 12. A new case placed before it would shift
  // this value and the ones after the insertion.
  EXPECT_EQ(static_cast<int>(T::malformedResponse), 12);
  EXPECT_EQ(static_cast<int>(S::malformedResponse), 8);
}

}  // namespace speech_contracts_test
}  // namespace tolvane
