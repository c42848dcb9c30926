/*
 * Tests the functions that turn a command record into text for display or further reading: scrub
 * masks secrets, clean_ssh_output drops lines of ssh noise, and the functions after them join,
 * select or shorten output. For the first two, tables of fixed cases are followed by comparison
 * with reference_scrub and reference_clean, which apply the same rules in a plain way. The varied
 * texts are drawn from lists of awkward pieces with fixed seeds, so a failure comes back on the
 * next run. The later tests use records made by hand and start no process.
 */
#include "vorn_agent/exec/scrub.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/exec/scrub_reference.h"
#include "vorn_agent/core/text.h"

namespace vorn::exec {
namespace {

// ---------------------------------------------------------------------------
// scrub

struct TextCase {
  // Printed on failure, since the texts alone do not say which rule broke.
  const char* name;
  std::string input;
  std::string expected;
};

// The assignment pattern runs first and the bearer pattern works on its result. "Authorization:
// Bearer token=abc" first becomes "Authorization: Bearer token=***"; then the bearer pattern takes
// "token=" as the credential, stops at the first star, which it does not accept, and puts three
// more stars in front: "Bearer ******". In the other order the result would have only three.
TEST(Scrub, MasksSecretValues) {
  // Key words need no word boundary, so "monkey: banana" is masked because of its last three
  // letters. A quoted value needs at least one character between its quotes; the two quotes of an
  // empty one are therefore taken as an unquoted value and still masked.
  const TextCase cases[] = {
      {"value up to the blank", "password=hunter2 and more words", "password=*** and more words"},
      {"quoted JSON value with blanks, next member kept",
       R"({"password": "a b c", "user": "root"})", R"({"password": ***, "user": "root"})"},
      {"bearer credential, header name kept", "Authorization: Bearer abc.DEF-123.x_y",
       "Authorization: Bearer ***"},
      {"api_key up to the comma", "api_key=abc123,next=1", "api_key=***,next=1"},
      {"key word inside a longer word", "monkey: banana split", "monkey: *** split"},
      {"capitals and blanks around =", "PASSWORD = Secret1", "PASSWORD = ***"},
      {"empty quoted value", R"("token": "")", R"("token": ***)"},
      {"value up to a closing brace", "{secret:abc}", "{secret:***}"},
      {"quoted key with blank before the colon", R"("secret" : "x y")", R"("secret" : ***)"},
      {"gatewayToken", R"({"gatewayToken":"gw_1","id":"a"})", R"({"gatewayToken":***,"id":"a"})"},
      {"gateway_token", "gateway_token: abc", "gateway_token: ***"},
      {"several on one line; a semicolon is part of a value", "key=1, token=abc; secret=x}",
       "key=***, token=*** secret=***}"},
      {"Cyrillic around", "Пароль пользователя password=секрет готово",
       "Пароль пользователя password=*** готово"},
      {"lower-case bearer", "authorization: bearer abc", "authorization: bearer ***"},
      {"quoted value spanning lines", "secret=\"a\nb\" done", "secret=*** done"},
      {"unterminated quote is an unquoted value", "password=\"abc def", "password=*** def"},
      {"white space after the separator crosses a line break", "token:\n  abc", "token:\n  ***"},
      {"masked value then a bearer of it: the order of the patterns shows",
       "Authorization: Bearer token=abc", "Authorization: Bearer ******"},
      {"a quote closing one value opens the next key word", R"(key="a"secret=1)",
       R"(key=***secret=***)"},
  };
  for (const TextCase& c : cases) {
    // Each case also runs through the reference, which shows that the text the varied tests
    // compare with follows the same expectations.
    EXPECT_EQ(scrub(c.input), c.expected) << c.name;
    EXPECT_EQ(reference_scrub(c.input), c.expected) << "reference: " << c.name;
  }
}

// A match needs a key word, a separator after it with at most white space between, and at least
// one value character. "token: , next" has no value, since a comma ends one, and in "keyword ="
// the letters after key stand where the separator must be.
TEST(Scrub, LeavesTextWithoutSecretValuesAlone) {
  const char* const cases[] = {
      "token:",
      "token:   ",
      "token: , next",
      "password: }",
      "Bearer ",
      "Bearer *",
      "the token is here: nothing to mask",
      "keyword = not masked, key word = not masked",
      "Устройство подключено: адрес 32",
      "",
  };
  for (const char* c : cases) EXPECT_EQ(scrub(c), c) << c;
}

TEST(Scrub, NullIsTheEmptyText) {
  // Json() is null, which must not come out as the word null.
  EXPECT_EQ(scrub(Json()), "");
  EXPECT_EQ(scrub(Json("password=x")), "password=***");
}

// Pieces from which the differential tests build texts: key words in several
// letter cases (also with the KELVIN SIGN and LONG S that fold to k and s),
// quotes, separators, every kind of white space and some that is not white
// space to PCRE2, values, stops, Cyrillic and bytes that are not UTF-8.
const std::vector<std::string>& pieces() {
  // Parts such as "gateway", "_", "api_" and "mon" let the random joining build a key word across
  // pieces, while "beare" gives a near miss.
  static const std::vector<std::string> all = {
      "token",
      "TOKEN",
      "ToKeN",
      "to\u212Aen",
      "password",
      "PassWord",
      "pa\u017Fsword",
      "secret",
      "SECRET",
      "\u017Fecret",
      "key",
      "KEY",
      "\u212Aey",
      "gatewayToken",
      "GATEWAY_TOKEN",
      "gateway_token",
      "gateway",
      "_",
      "api_",
      "mon",
      "Bearer",
      "bearer",
      "BEARER",
      "beare",
      "\"",
      "\"\"",
      ":",
      "=",
      ":=",
      " ",
      "  ",
      "\t",
      "\n",
      "\r\n",
      "\v",
      "\f",
      "\u0085",
      "\u00A0",
      "\u1680",
      "\u180E",
      "\u2000",
      "\u200A",
      "\u200B",
      "\u2028",
      "\u2029",
      "\u202F",
      "\u205F",
      "\u3000",
      "\x1C",
      "\x1F",
      ",",
      "}",
      "{",
      "*",
      "abc",
      "X",
      "1",
      "a.b-c_d~e+f/g=",
      "пароль",
      "Ключ",
      "ё",
      "\xFF",
      "\xC3",
      "\xE2\x84",
      "\x80",
      "\xF0\x9F\x98\x80",
      ";",
      "'",
  };
  return all;
}

TEST(Scrub, AgreesWithThePlainPatternsOnVariedText) {
  std::mt19937 rng(7);
  const std::vector<std::string>& all = pieces();
  std::uniform_int_distribution<std::size_t> pick(0, all.size() - 1);
  std::uniform_int_distribution<int> length(1, 40);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (int n = length(rng); n > 0; --n) text += all[pick(rng)];
    // ASSERT ends the test at the first difference; otherwise one wrong rule could print a failure
    // for thousands of the 20000 texts.
    ASSERT_EQ(scrub(text), reference_scrub(text)) << "text: " << text;
  }
}

// Every code point in each place where the patterns look at single
// characters: inside and around key words, as white space before and after
// the separator, inside values and after "Bearer".
TEST(Scrub, AgreesWithThePlainPatternsForEveryCodePoint) {
  // ASSERT_EQ returns from this lambda only, so after a failure the loops below go on with the
  // next code point.
  const auto check = [](char32_t cp) {
    std::string c;
    text::append_utf8(c, cp);
    // With c = 'k' the text begins "token=1", and with the KELVIN SIGN it does so once case is
    // folded. With a blank it begins "to en=1", which holds no key word, so one template covers
    // both matches and misses.
    const std::string text = "to" + c + "en=1 key" + c + "=" + c + "v " + c + "secret\"" + c + ":" +
                             c + "x pass" + c + "word:q bearer" + c + "a" + c + "b " + c +
                             "\"key\":\"" + c + "\"";
    ASSERT_EQ(scrub(text), reference_scrub(text))
        << "code point U+" << std::hex << static_cast<unsigned>(cp);
  };
  for (char32_t cp = 0; cp < 0x10000; ++cp) {
    // U+D800 to U+DFFF are surrogates, which have no valid UTF-8 form.
    if (cp < 0xD800 || cp > 0xDFFF) check(cp);
  }
  // Above U+FFFF only every 127th code point is tried, some 8,300 instead of a million.
  for (char32_t cp = 0x10000; cp < 0x110000; cp += 0x7F) check(cp);
  // Single bytes that are not UTF-8 in the same places.
  for (int b = 0x80; b <= 0xFF; ++b) {
    const std::string c(1, static_cast<char>(b));
    const std::string text = "key" + c + "=" + c + "v token=" + c + " bearer" + c + "x";
    ASSERT_EQ(scrub(text), reference_scrub(text)) << "byte " << b;
  }
}

// ---------------------------------------------------------------------------
// merged_output

TEST(MergedOutput, JoinsTrimmedDistinctStreams) {
  // Both streams are trimmed before they are compared, so " x " and "x" are one text and come out
  // once. A missing or null member counts as empty, and an empty side adds no line break.
  const struct {
    const char* name;
    Json record;
    std::string expected;
  } cases[] = {
      {"equal after trimming", {{"stdout", " x "}, {"stderr", "x"}}, "x"},
      {"empty stdout", {{"stdout", ""}, {"stderr", "err"}}, "err"},
      {"both", {{"stdout", "out\n"}, {"stderr", "\terr"}}, "out\nerr"},
      {"missing and null members", {{"stderr", nullptr}}, ""},
      {"blank stderr", {{"stdout", "out"}, {"stderr", " \n "}}, "out"},
      {"stderr equal only before trimming is kept", {{"stdout", "a"}, {"stderr", "a b"}}, "a\na b"},
  };
  for (const auto& c : cases) EXPECT_EQ(merged_output(c.record), c.expected) << c.name;
}

// ---------------------------------------------------------------------------
// clean_ssh_output

const char* const kPostQuantumNotice =
    "** WARNING: connection is not using a post-quantum key exchange algorithm.\n"
    "** This session may be vulnerable to \"store now, decrypt later\" attacks.\n"
    "** The server may need to be upgraded. See https://openssh.com/pq.html\n";

// Each line of the notice falls to a rule of its own: the first to its "** warning:" start, the
// second to "store now, decrypt later", the third to the page address. The cases marked "alone"
// show that these rules do not lean on one another. Matching is done on lower-cased text, but kept
// lines come back in their own letter case.
TEST(CleanSshOutput, DropsOpenSshNoise) {
  const TextCase cases[] = {
      {"post-quantum notice as OpenSSH prints it",
       std::string(kPostQuantumNotice) + "wirenboard-AK3ZRXVT", "wirenboard-AK3ZRXVT"},
      {"known-hosts notice in any letter case",
       "WARNING: PERMANENTLY ADDED '10.0.0.5' (ED25519) to the list of known hosts.\nok", "ok"},
      {"password prompt", "root@10.0.0.5's password: \nok", "ok"},
      {"any line mentioning password:", "ok\nmqtt Password: hidden", "ok"},
      {"rule 2: any ** warning", "** Warning: something else\nok", "ok"},
      {"rule 3 alone, not at the start", "note: Post-Quantum Key Exchange off\nok", "ok"},
      {"rule 4 alone", "beware of store now, decrypt later\nok", "ok"},
      {"rule 5 alone", "see HTTPS://OPENSSH.COM/PQ.HTML\nok", "ok"},
      {"blank lines", "\n \n\tok\n\n", "ok"},
      {"only noise", std::string(kPostQuantumNotice) + "\n  \nroot@h's password:", ""},
      {"first kept line loses its indentation, later ones keep it",
       "Warning: Permanently added 'h' (RSA) to the list of known hosts.\n  first\n    second  \n"
       "\tthird\t",
       "first\n    second\n\tthird"},
      {"a warning that is not the OpenSSH form stays", "warning: disk almost full",
       "warning: disk almost full"},
      {"a line that only mentions passwords stays", "password not set", "password not set"},
      {"Cyrillic text stays", "Устройство: Реле\nПАРОЛЬ password: x", "Устройство: Реле"},
      {"KELVIN SIGN lower-cases to k", "post-quantum \u212Aey exchange\nok", "ok"},
      {"CAPITAL I WITH DOT ABOVE lower-cases to i and a dot", "** WARN\u0130NG: x",
       "** WARN\u0130NG: x"},
  };
  // Kept lines are trimmed on the right only, and the joined text once more as a whole. That is
  // why "  first" loses its indentation and "    second" does not.
  for (const TextCase& c : cases) EXPECT_EQ(clean_ssh_output(c.input), c.expected) << c.name;
}

TEST(CleanSshOutput, SplitsAtEveryLineBreak) {
  const struct {
    const char* name;
    const char* separator;
  } breaks[] = {
      {"LF", "\n"},         {"CR LF", "\r\n"},    {"CR", "\r"},         {"VT", "\v"},
      {"FF", "\f"},         {"U+001C", "\x1C"},   {"U+001D", "\x1D"},   {"U+001E", "\x1E"},
      {"U+0085", "\u0085"}, {"U+2028", "\u2028"}, {"U+2029", "\u2029"},
  };
  for (const auto& b : breaks) {
    const std::string sep = b.separator;
    // The prompt stands between two kept words. If the separator were no line break, the whole
    // text would be one line containing "password:" and the result would be empty. The kept lines
    // come back joined with LF, whichever break stood between them.
    EXPECT_EQ(clean_ssh_output("one" + sep + "root@h's password:" + sep + "two"), "one\ntwo")
        << b.name;
  }
  // U+001F is white space but no line break: the line stays one line.
  EXPECT_EQ(clean_ssh_output("ok\x1Fpassword: x"), "");
  EXPECT_EQ(clean_ssh_output(Json()), "");
}

// Near misses stand beside the real phrases: two blanks after the stars, a dotted capital I, which
// lowers to two characters, and a LONG S in "password:". LONG S is its own lower case, so that
// line stays here, although the caseless patterns of scrub fold the same letter to s.
TEST(CleanSshOutput, AgreesWithPlainLowerCaseOnVariedText) {
  const std::vector<std::string> parts = {"** WARNING:",
                                          "** warning:",
                                          "**  warning:",
                                          "WARNING: Permanently added",
                                          "Warning: ",
                                          "Permanently added",
                                          "post-quantum key exchange",
                                          "POST-QUANTUM \u212AEY EXCHANGE",
                                          "store now, decrypt later",
                                          "STORE NOW, DECRYPT LATER",
                                          "openssh.com/pq.html",
                                          "OPENSSH.COM/PQ.HTML",
                                          "password:",
                                          "PASSWORD:",
                                          "pa\u017Fsword:",
                                          "passw\u0130rd:",
                                          "WARN\u0130NG",
                                          "\u212A",
                                          "\u0130",
                                          " ",
                                          "\t",
                                          "\u00A0",
                                          "\u3000",
                                          "\n",
                                          "\r\n",
                                          "\r",
                                          "\v",
                                          "\u0085",
                                          "\u2028",
                                          "x",
                                          "Привет",
                                          "ПАРОЛЬ",
                                          "—",
                                          "\xFF",
                                          "\xE2\x84",
                                          "ok"};
  std::mt19937 rng(11);
  std::uniform_int_distribution<std::size_t> pick(0, parts.size() - 1);
  std::uniform_int_distribution<int> length(1, 30);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (int n = length(rng); n > 0; --n) text += parts[pick(rng)];
    ASSERT_EQ(clean_ssh_output(text), reference_clean(text)) << "text: " << text;
  }
}

// ---------------------------------------------------------------------------
// ssh_error_message

TEST(SshErrorMessage, FirstMatchingRowGivesTheMessage) {
  const std::string denied =
      "Wiren Board не принял админ-доступ: проверь пароль root или разрешенный пользователь для "
      "служебного доступа.";
  const std::string refused =
      "Wiren Board не принимает служебное подключение: порт закрыт или доступ выключен.";
  const std::string timed_out =
      "Wiren Board не ответил на служебное подключение. Проверь IP и что Mac в той же сети.";
  const std::string unresolved = "Неверный адрес WB: Agent не смог найти такой host.";
  const std::string host_key =
      "Компьютер остановил проверку доверия к Wiren Board. Нужно обновить trusted host для этого "
      "WB.";
  // The order of the rules decides, not the place in the text: "timed out\nConnection refused"
  // gives the refused message although the time-out comes first. Denied goes before timed out,
  // refused before timed out, and timed out before host key. Both streams are searched, as the row
  // with the denial in stdout shows.
  const struct {
    const char* name;
    Json record;
    std::string expected;
  } cases[] = {
      {"permission denied",
       {{"stdout", ""}, {"stderr", "root@10.0.0.5: Permission denied (publickey,password)."}},
       denied},
      {"OpenSSH's refused connection",
       {{"stdout", ""}, {"stderr", "ssh: connect to host 10.0.0.5 port 22: Connection refused"}},
       refused},
      {"operation timed out",
       {{"stderr", "ssh: connect to host 10.0.0.5: Operation timed out"}},
       timed_out},
      {"local time-out", {{"stdout", ""}, {"stderr", "ssh timed out after 25 seconds"}}, timed_out},
      {"unresolved host name",
       {{"stderr", "ssh: Could not resolve hostname wb.local: Name or service not known"}},
       unresolved},
      {"host key", {{"stderr", "Host key verification failed."}}, host_key},
      {"denied wins over timed out",
       {{"stdout", "Permission denied"}, {"stderr", "timed out"}},
       denied},
      {"refused wins over timed out", {{"stderr", "timed out\nConnection refused"}}, refused},
      {"timed out wins over host key",
       {{"stderr", "Host key verification failed; timed out"}},
       timed_out},
      {"anything else: the cleaned output",
       {{"stdout", "partial"},
        {"stderr", "Warning: Permanently added 'h' (ED25519) to the list of known hosts.\nboom"}},
       "partial\nboom"},
      {"nothing at all",
       {{"stdout", ""}, {"stderr", ""}},
       "Wiren Board service access is not reachable"},
      {"only noise",
       {{"stderr", kPostQuantumNotice}},
       "Wiren Board service access is not reachable"},
  };
  // When no rule matches, the cleaned output itself is the message, and if cleaning leaves
  // nothing, a fixed English sentence stands in, so the caller does not get an empty text.
  for (const auto& c : cases) EXPECT_EQ(ssh_error_message(c.record), c.expected) << c.name;
}

// ---------------------------------------------------------------------------
// successful_stdout, successful_stdout_raw, public_command_result

TEST(SuccessfulStdout, CleansOutputOfSuccessfulRunsOnly) {
  // stdout is masked and stdout_raw is not, so the result tells which member was read. The prompt
  // line in both shows that either one is cleaned.
  const Json ok = {{"ok", true},
                   {"exit_code", 0},
                   {"stdout", "root@h's password:\n key=***"},
                   {"stderr", ""},
                   {"stdout_raw", "root@h's password:\n key=abc"},
                   {"stderr_raw", ""}};
  EXPECT_EQ(successful_stdout(ok), "key=***");
  EXPECT_EQ(successful_stdout_raw(ok), "key=abc");

  // The output members stay filled, so the empty results come from the failure and not from a lack
  // of output.
  Json failed = ok;
  failed["ok"] = false;
  failed["exit_code"] = 1;
  EXPECT_EQ(successful_stdout(failed), "");
  EXPECT_EQ(successful_stdout_raw(failed), "");

  // The string "true" is not the boolean true, and a record with such an ok counts as failed.
  Json not_boolean = ok;
  not_boolean["ok"] = "true";
  EXPECT_EQ(successful_stdout(not_boolean), "");

  // Without a filled stdout_raw the masked stdout is used, so a caller of the raw function can
  // receive stars in place of a value.
  Json without_raw = ok;
  without_raw.erase("stdout_raw");
  EXPECT_EQ(successful_stdout_raw(without_raw), "key=***");
  Json empty_raw = ok;
  empty_raw["stdout_raw"] = "";
  EXPECT_EQ(successful_stdout_raw(empty_raw), "key=***");

  EXPECT_EQ(successful_stdout(Json{{"ok", true}}), "");
  EXPECT_EQ(successful_stdout(Json{{"ok", true}, {"stdout", nullptr}}), "");
}

// A report of the agent's own program is read as printed: a line that only
// holds a phrase of the noise rules (a name on the host) stays.
TEST(SuccessfulReportRaw, KeepsTheOutputOfSuccessfulRunsAsPrinted) {
  // Each of the four lines holds a phrase of the noise rules and is still real output of the
  // program, so a report must not go through clean_ssh_output.
  const std::string report =
      "{\"path\": \"/opt/SprutHub/Store now, decrypt later.json\"}\n"
      "/opt/sprut/post-quantum key exchange\n/opt/see openssh.com/pq.html\nhint password: x\n";
  const struct {
    const char* name;
    Json record;
    std::string expected;
  } cases[] = {
      {"unmasked, not cleaned",
       {{"ok", true}, {"stdout", "masked"}, {"stdout_raw", report}, {"stderr_raw", "err"}},
       report},
      {"blank lines and white space stay",
       {{"ok", true}, {"stdout_raw", "\n  {}\t\n\n"}},
       "\n  {}\t\n\n"},
      {"masked stdout without stdout_raw", {{"ok", true}, {"stdout", "key=***\n"}}, "key=***\n"},
      {"masked stdout when stdout_raw is empty",
       {{"ok", true}, {"stdout", "key=***"}, {"stdout_raw", ""}},
       "key=***"},
      {"a failed run", {{"ok", false}, {"stdout_raw", report}}, ""},
      {"ok that is not a boolean", {{"ok", "true"}, {"stdout_raw", report}}, ""},
      {"no output", {{"ok", true}, {"stdout", nullptr}}, ""},
  };
  // The source is chosen as in successful_stdout_raw: stdout_raw if it is filled, else stdout, and
  // nothing unless ok is the boolean true. What differs is that the text is neither cleaned nor
  // trimmed.
  for (const auto& c : cases) EXPECT_EQ(successful_report_raw(c.record), c.expected) << c.name;
  // The cleaned form of the same run drops every line of it.
  EXPECT_EQ(successful_stdout_raw(cases[0].record), "");
}

TEST(PublicCommandResult, DropsRawMembersAndKeepsOrder) {
  const Json record = {{"ok", false},       {"exit_code", 3}, {"stdout", "o"},
                       {"stdout_raw", "o"}, {"stderr", "e"},  {"stderr_raw", "e"}};
  const Json expected = {{"ok", false}, {"exit_code", 3}, {"stdout", "o"}, {"stderr", "e"}};
  // Compared as dumped text, so that the order of the members counts too.
  EXPECT_EQ(public_command_result(record).dump(), expected.dump());
  // The rule is the ending "_raw" and not a list of known names: "x_raw" goes, while "raw" has no
  // underscore and "rawness" does not end that way.
  const Json other = {{"raw", 1}, {"rawness", 2}, {"x_raw", 3}};
  EXPECT_EQ(public_command_result(other).dump(), R"({"raw":1,"rawness":2})");
}

// ---------------------------------------------------------------------------
// path_lines

TEST(PathLines, KeepsPathsAndSizedPaths) {
  // A line stays if, once trimmed, it is a path from the root, or a size, white space and such a
  // path. "12KiB /var/lib" passes; "4.0k /lower-case-unit" does not, because of its small k.
  // "total 12", the du error and "etc/relative" have neither form. The tab or blank between size
  // and path is kept as it came.
  const Json record = {{"ok", true},
                       {"stdout",
                        "total 12\n"
                        "  /mnt/data/etc  \n"
                        "4.0K\t/etc/wb-rules\n"
                        "1.5G /mnt/data/.docker\n"
                        "12KiB /var/lib\n"
                        "du: cannot access 'relative/path': No such file or directory\n"
                        "512 /root\n"
                        "4.0k /lower-case-unit\n"
                        "etc/relative\n"}};
  EXPECT_EQ(path_lines(record),
            (std::vector<std::string>{"/mnt/data/etc", "4.0K\t/etc/wb-rules",
                                      "1.5G /mnt/data/.docker", "12KiB /var/lib", "512 /root"}));
  // A failed run gives no paths even though its stdout still lists them.
  Json failed = record;
  failed["ok"] = false;
  EXPECT_TRUE(path_lines(failed).empty());
}

// ---------------------------------------------------------------------------
// vorn_compact

TEST(VornCompact, FoldsWhiteSpaceAndCutsAtTheLimit) {
  const std::string hundred(100, 'x');
  const std::string ninety(90, 'y');
  std::string cyrillic;  // 100 code points, 200 bytes
  for (int i = 0; i < 100; ++i) cyrillic += "ж";
  std::string cyrillic_cut;
  // Nine letters and the ellipsis make up the limit of ten, since the ellipsis counts as one code
  // point of the result.
  for (int i = 0; i < 9; ++i) cyrillic_cut += "ж";
  // Zero, false, null and empty containers give the empty text; other values that are not text
  // give their JSON form, so 2.0 keeps its fraction. NUL has to go before blanks are folded: "a \0
  // b" then has two adjacent blanks that become one, where the other order would leave both. Those
  // inputs are built with a length, because a plain C string would end at the NUL. A cut text ends
  // in an ellipsis that is part of the limit, so at limit one it is all that remains of "ab".
  const struct {
    const char* name;
    Json value;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"white space folded", " \t\na \n\t b\n ", 90, "a b"},
      {"Unicode white space", "\u00A0a\u3000\u2028b\u205F", 90, "a b"},
      {"U+001C..U+001F are white space", "a\x1C\x1D\x1E\x1F b", 90, "a b"},
      {"NUL removed", std::string("a\0b", 3), 90, "ab"},
      {"NUL between blanks", std::string("a \0 b", 5), 90, "a b"},
      {"zero", 0, 90, ""},
      {"zero float", 0.0, 90, ""},
      {"negative zero", -0.0, 90, ""},
      {"null", nullptr, 90, ""},
      {"false", false, 90, ""},
      {"true", true, 90, "true"},
      {"empty array", Json::array(), 90, ""},
      {"empty object", Json::object(), 90, ""},
      {"array", Json::array({1, "a"}), 90, R"([1,"a"])"},
      {"integer", 17, 90, "17"},
      {"negative integer", -5, 90, "-5"},
      {"float with zero fraction", 2.0, 90, "2.0"},
      {"float", 21.5, 90, "21.5"},
      {"large float", 1e16, 90, "1e+16"},
      {"small float", 1e-05, 90, "1e-05"},
      {"only blanks", " \t ", 90, ""},
      {"too long", hundred, 90, std::string(89, 'x') + "…"},
      {"exactly the limit", ninety, 90, ninety},
      {"code points, not bytes, within the limit", cyrillic, 100, cyrillic},
      {"code points, not bytes, cut", cyrillic, 10, cyrillic_cut + "…"},
      {"limit one", "ab", 1, "…"},
      {"limit one, one letter", "a", 1, "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vorn_compact(c.value, c.limit), c.expected) << c.name;
  }
  // Called without a limit, the function cuts at 90: 89 letters and the ellipsis.
  EXPECT_EQ(vorn_compact(hundred), std::string(89, 'x') + "…");
  // A view can point into this string when the text had to be built, so it is declared outside the
  // calls and outlives the views they return.
  std::string storage;
  EXPECT_EQ(vorn_compact_view(Json(12.5), 80, storage), "12.5");
  EXPECT_EQ(vorn_compact_view(Json("  a  b "), 80, storage), "a b");
  const std::string compact = "already compact";
  // Equal data pointers prove that the view points into compact itself, so such a view is good
  // only as long as the source string lives.
  EXPECT_EQ(vorn_compact_view(compact, 80, storage).data(), compact.data());  // no copy
}

// Text that looks compact is returned without folding. A leading blank makes
// any text take the folding path, and trimming removes that blank again, so
// the two must always agree.
TEST(VornCompact, ShortcutForCompactTextAgreesWithFolding) {
  // Cut-off sequences such as C2 or E2 80 begin like white space in this list, U+00A0 and U+2028,
  // so a shortcut that looked at first bytes alone would give itself away.
  static const char* const kPieces[] = {
      "a",      "Z",      "7",      "/",      " ",        "  ",     "\t",
      "\n",     "\r",     "\x1C",   "",       "ж",        "Я",      "\u00A0",
      "\u0085", "\u1680", "\u2003", "\u2028", "\u202F",   "\u205F", "\u3000",
      "…",      "°",      "\xC2",   "\xD0",   "\xE2\x80", "\xFF",   "\xF0\x9F\x98\x80",
  };
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> piece(0, std::size(kPieces) - 1);
  std::uniform_int_distribution<int> length(0, 40);
  // Limits of 0 to 30 against texts of up to 40 pieces bring up both cut and uncut results,
  // including a limit with no room even for the ellipsis.
  std::uniform_int_distribution<std::size_t> limit(0, 30);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (int n = length(rng); n > 0; --n) {
      const char* p = kPieces[piece(rng)];
      text += *p ? std::string(p) : std::string(1, '\0');  // "" stands for NUL
    }
    const std::size_t l = limit(rng);
    ASSERT_EQ(vorn_compact(text, l), vorn_compact(" " + text, l)) << "'" << text << "' at " << l;
  }
}

}  // namespace
}  // namespace vorn::exec
