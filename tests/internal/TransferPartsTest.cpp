// The named parts of the transfer, each by a table: the journal's text, the retry policy, the
// segment scheduler and the answer judge.

#include "vaultclient/platform/detail/HttpAnswer.h"
#include "vaultclient/services/detail/RetryPolicy.h"
#include "vaultclient/services/detail/SegmentScheduler.h"
#include "vaultclient/services/detail/TransferJournal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using vaultclient::detail::Journal;
using Failure = QORHttpClient::Failure;

Journal sample() {
    Journal j;
    j.url = "http://h/doc";
    j.digest = "0123456789abcdef";
    j.size = 300000;
    j.etag = "\"v1\"";
    j.lastModified = "Sun, 06 Nov 1994 08:49:37 GMT";
    j.ranges = {{0, 100000}, {200000, 300000}};
    return j;
}

// The text with `from` replaced by `to` once.
std::string edited(std::string text, const std::string& from, const std::string& to) {
    std::size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

} // namespace

TEST(TransferJournal, RoundTripsAndRefusesEveryDamagedField) {
    std::string text;
    ASSERT_TRUE(vaultclient::detail::encodeJournal(sample(), text));
    Journal back;
    ASSERT_TRUE(vaultclient::detail::decodeJournal(text, back)) << text;
    EXPECT_EQ(back.url, "http://h/doc");
    EXPECT_EQ(back.etag, "\"v1\"");
    EXPECT_EQ(back.ranges, sample().ranges);
    EXPECT_FALSE(back.prefixOnly);
    const std::string check = text.substr(text.rfind("check "));
    struct Case {
        const char* what;
        std::string text;
    } refused[] = {
        {"a range's end raised within the length", edited(text, "0-100000", "0-200000")},
        {"a range's end beyond the size (check mended)", ""},
        {"the check line gone", text.substr(0, text.rfind("check "))},
        {"the check line changed", edited(text, check, "check 1\n")},
        {"a line added", text + "more\n"},
        {"no final line end", text.substr(0, text.size() - 1)},
        {"the size raised", edited(text, "size 300000", "size 300001")},
        {"an unknown version", edited(text, "state 4", "state 5")},
        {"the first form", edited(text, "state 4", "state 1")},
        {"empty", ""},
    };
    for (const Case& c : refused) {
        Journal j;
        if (c.text.empty() && std::string(c.what).find("beyond") != std::string::npos) {
            Journal bad = sample();
            bad.ranges = {{0, 300001}}; // written with a check of its own: the size still holds
            std::string t;
            ASSERT_TRUE(vaultclient::detail::encodeJournal(bad, t));
            EXPECT_FALSE(vaultclient::detail::decodeJournal(t, j)) << c.what;
            continue;
        }
        EXPECT_FALSE(vaultclient::detail::decodeJournal(c.text, j)) << c.what;
    }
    Journal lineBreak = sample();
    lineBreak.etag = "\"a\nb\"";
    EXPECT_FALSE(vaultclient::detail::encodeJournal(lineBreak, text));
}

TEST(TransferJournal, EarlierFormsVouchOnlyForAPrefix) {
    const std::string head = "url http://h/doc\ndigest 0123456789abcdef\nsize 300000\n";
    struct Case {
        const char* what;
        std::string text;
        bool read;
        std::string etag, lastModified;
    } cases[] = {
        {"version 2, a tag", "vaultclient-download-state 2\n" + head + "validator \"v1\"\n", true,
         "\"v1\"", ""},
        {"version 3, a date",
         "vaultclient-download-state 3\n" + head +
             "validator Sun, 06 Nov 1994 08:49:37 GMT\nranges 0-300000\n",
         true, "", "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"version 2 with ranges",
         "vaultclient-download-state 2\n" + head + "validator x\nranges 0-1\n", false, "", ""},
        {"version 3 without ranges", "vaultclient-download-state 3\n" + head + "validator x\n",
         false, "", ""},
        {"a bad digest", "vaultclient-download-state 2\nurl u\ndigest xyz\nsize 1\nvalidator v\n",
         false, "", ""},
    };
    for (const Case& c : cases) {
        Journal j;
        ASSERT_EQ(vaultclient::detail::decodeJournal(c.text, j), c.read) << c.what;
        if (!c.read) continue;
        EXPECT_TRUE(j.prefixOnly) << c.what;
        EXPECT_TRUE(j.ranges.empty()) << c.what; // no range of its own is believed
        EXPECT_EQ(j.etag, c.etag) << c.what;
        EXPECT_EQ(j.lastModified, c.lastModified) << c.what;
    }
}

TEST(TransferRetryPolicy, TransientFailuresWaitTheirTurn) {
    using vaultclient::detail::RetryCase;
    struct Case {
        const char* what;
        RetryCase c;
        bool retry;
        long wait;
    } cases[] = {
        {"refused connection", {Failure::Connect, false, 0, -1, 0, 3, 0, 0, 0}, true, 1},
        {"broken, third attempt", {Failure::Broken, false, 0, -1, 2, 3, 0, 0, 0}, true, 4},
        {"backoff capped", {Failure::Broken, false, 0, -1, 9, 20, 0, 0, 0}, true, 60},
        {"low speed", {Failure::Timeout, false, 0, -1, 0, 1, 0, 0, 0}, true, 1},
        {"the deadline", {Failure::Timeout, true, 0, -1, 0, 3, 0, 0, 0}, false, 0},
        {"503 with Retry-After", {Failure::Status, false, 503, 7, 0, 1, 0, 0, 0}, true, 7},
        {"Retry-After capped", {Failure::Status, false, 429, 3600, 0, 1, 0, 0, 0}, true, 60},
        {"408", {Failure::Status, false, 408, -1, 0, 1, 0, 0, 0}, true, 1},
        {"404", {Failure::Status, false, 404, -1, 0, 3, 0, 0, 0}, false, 0},
        {"a change", {Failure::Changed, false, 206, -1, 0, 3, 0, 0, 0}, false, 0},
        {"no attempts left", {Failure::Connect, false, 0, -1, 1, 1, 0, 0, 0}, false, 0},
        {"past --retry-max-time", {Failure::Connect, false, 0, 5, 0, 3, 1, 5.5, 0}, false, 0},
        {"past the deadline", {Failure::Connect, false, 0, 5, 0, 3, 1, 0, 6}, false, 0},
        {"within both", {Failure::Connect, false, 0, 5, 0, 3, 1, 7, 7}, true, 5},
    };
    for (const Case& c : cases) {
        vaultclient::detail::RetryDecision d = vaultclient::detail::decideRetry(c.c, 60);
        EXPECT_EQ(d.retry, c.retry) << c.what;
        if (c.retry) {
            EXPECT_EQ(d.wait, c.wait) << c.what;
        }
    }
}

TEST(TransferScheduler, SegmentsAreCutAsTheyAreAskedAndStopAfterAFailure) {
    using Range = QORHttpClient::Range;
    // A claimed total of 2^63 - 1: segments are cut one at a time, nothing planned ahead.
    vaultclient::detail::SegmentScheduler huge({{1u << 20, INT64_MAX - (1u << 20)}}, 16u << 20);
    Range r{};
    for (uint64_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(huge.Next(r));
        EXPECT_EQ(r.offset, (1u << 20) + i * (16u << 20));
        EXPECT_EQ(r.length, 16u << 20);
    }
    struct Case {
        const char* what;
        std::vector<Range> ranges;
        uint64_t segment;
        std::vector<Range> expected;
    } cases[] = {
        {"a range in segments", {{0, 10}}, 4, {{0, 4}, {4, 4}, {8, 2}}},
        {"ranges apart", {{2, 3}, {10, 4}}, 4, {{2, 3}, {10, 4}}},
        {"a segment of 1", {{5, 2}}, 1, {{5, 1}, {6, 1}}},
        {"none", {}, 4, {}},
    };
    for (const Case& c : cases) {
        vaultclient::detail::SegmentScheduler s(c.ranges, c.segment);
        std::vector<Range> got;
        while (s.Next(r)) got.push_back(r);
        ASSERT_EQ(got.size(), c.expected.size()) << c.what;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].offset, c.expected[i].offset) << c.what;
            EXPECT_EQ(got[i].length, c.expected[i].length) << c.what;
        }
    }
    struct Stop {
        Failure kind;
        bool goOn;
    } stops[] = {{Failure::Broken, true},   {Failure::Status, true},
                 {Failure::Changed, false}, {Failure::IfRangeIgnored, false},
                 {Failure::Aborted, false}, {Failure::Other, false}};
    for (const Stop& s : stops) {
        vaultclient::detail::SegmentScheduler one({{0, 100}}, 10);
        ASSERT_TRUE(one.Next(r));
        EXPECT_EQ(one.Failed(r, s.kind), s.goOn) << static_cast<int>(s.kind);
        EXPECT_FALSE(one.Next(r)); // nothing more is handed out
    }
}

TEST(HttpAnswerJudge, IfRangeCarriesOnlyAStrongValidator) {
    const std::string date = "Thu, 31 Dec 2026 05:00:10 GMT";
    struct Case {
        const char* what;
        std::string etag, lastModified, date, expected;
    } cases[] = {
        {"a strong tag", "\"a\"", "Thu, 31 Dec 2026 05:00:09 GMT", date, "\"a\""},
        {"a weak tag and an older date", "W/\"a\"", "Thu, 31 Dec 2026 05:00:09 GMT", date,
         "Thu, 31 Dec 2026 05:00:09 GMT"},
        {"a weak tag and the answer's own second", "W/\"a\"", date, date, ""},
        {"a date alone, within the second", "", date, date, ""},
        {"a date alone, older", "", "Thu, 31 Dec 2026 04:00:00 GMT", date,
         "Thu, 31 Dec 2026 04:00:00 GMT"},
        {"a date without the answer's Date", "", "Thu, 31 Dec 2026 04:00:00 GMT", "", ""},
        {"a date that cannot be read", "", "yesterday", date, ""},
        {"nothing", "", "", date, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vaultclient::detail::http::ifRangeFor(c.etag, c.lastModified, c.date), c.expected)
            << c.what;
}

TEST(HttpAnswerJudge, EveryAnswerIsJudgedAgainstTheFirst) {
    namespace http = vaultclient::detail::http;
    using V = http::Verdict;
    auto head = [](long status, const std::string& etag, const std::string& modified) {
        http::Head h;
        h.status = status;
        h.etag = etag;
        h.lastModified = modified;
        h.complete = true;
        if (status == 206) {
            h.hasRange = h.totalNamed = true;
            h.first = 100;
            h.last = 199;
            h.total = 1000;
        } else {
            h.hasLength = true;
            h.length = 1000;
        }
        return h;
    };
    const std::string lm = "Thu, 31 Dec 2026 04:00:00 GMT";
    http::Expectation tagged{100, 100, "\"a\"", "\"a\"", lm, 1000};
    http::Expectation weak{100, 100, "", "W/\"a\"", lm, 1000};
    http::Expectation none{100, 100, "", "", "", 1000};
    struct Case {
        const char* what;
        http::Head h;
        http::Expectation e;
        V verdict;
    } cases[] = {
        {"the same validators", head(206, "\"a\"", lm), tagged, V::Fine},
        {"a weak tag of the same", head(206, "W/\"a\"", lm), tagged, V::Fine},
        {"no validator where one is known", head(206, "", ""), tagged, V::Changed},
        {"another tag", head(206, "\"b\"", lm), tagged, V::Changed},
        {"another date", head(206, "\"a\"", "Thu, 31 Dec 2026 04:00:01 GMT"), tagged, V::Changed},
        {"no date where one is known", head(206, "\"a\"", ""), tagged, V::Changed},
        {"200 under the same validators: If-Range ignored", head(200, "\"a\"", lm), tagged,
         V::IfRangeIgnored},
        {"200 under another tag", head(200, "\"b\"", lm), tagged, V::Changed},
        {"200 without If-Range", head(200, "W/\"a\"", lm), weak, V::IgnoresRanges},
        {"206 compared without If-Range", head(206, "W/\"a\"", lm), weak, V::Fine},
        {"206 without a weak tag that was known", head(206, "", lm), weak, V::Changed},
        {"no validators at all", head(206, "", ""), none, V::Fine},
        {"412", head(412, "", ""), tagged, V::Changed},
        {"404", head(404, "", ""), tagged, V::Fine},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(http::judge(c.h, c.e, why), c.verdict) << c.what << ": " << why;
    }
    http::Head other = head(206, "\"a\"", lm);
    other.first = 101;
    std::string why;
    EXPECT_EQ(http::judge(other, tagged, why), V::WrongRange);
    other = head(206, "\"a\"", lm);
    other.total = 999;
    EXPECT_EQ(http::judge(other, tagged, why), V::WrongTotal);
    other = head(206, "\"a\"", lm);
    other.encoding = "gzip";
    EXPECT_EQ(http::judge(other, tagged, why), V::Encoded);
}
