// Sixteen threads use the library at once, each on its own trees and files, with the trace
// channel on into a sink. Run under ThreadSanitizer in CI.

#include "tests/support/TestSupport.h"

#include <atomic>
#include <set>
#include <thread>
#include <xercesc/sax/SAXParseException.hpp>

namespace {
// Together with kIterations this sets the floor for the trace: 16 threads times 2000 rounds
// divided by 10 is 3200. Changing either number moves that bound too.
constexpr int kThreads = 16;
constexpr int kIterations = 2000;

// Works out the checksum of the POSIX cksum command one bit at a time, independently of the
// library, and returns it as decimal text. Each byte enters at the top of the register; when the
// bit shifted out is 1, the polynomial is folded in. Empty data runs neither loop and gives ~0,
// which is "4294967295".
std::string cksumOf(const std::string& data) {
    uint32_t crc = 0;
    for (unsigned char c : data) {
        crc ^= static_cast<uint32_t>(c) << 24;
        for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    // The length is part of the checksum, lowest byte first and without leading zero bytes: 3000
    // is 0x0BB8, so 0xB8 goes in and then 0x0B.
    for (std::size_t n = data.size(); n > 0; n >>= 8) {
        crc ^= static_cast<uint32_t>(n & 0xFF) << 24;
        for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return std::to_string(~crc);
}
} // namespace

TEST(Concurrency, SixteenThreadsOnTheirOwnWork) {
    vctest::TempDir dir;
    vctest::TraceCapture trace;
    // Workers only count failures here; the one assertion on the count is made after they have
    // been joined.
    std::atomic<int> failures{0};
    auto check = [&](bool ok) {
        if (!ok) ++failures;
    };
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // `t` is copied because the loop goes on changing it. The rest is captured by reference,
        // which holds only because the threads are joined before these locals go away.
        threads.emplace_back([&, t] {
            std::string src = dir.file("src" + std::to_string(t));
            std::string dst = dir.file("dst" + std::to_string(t));
            // Size and seed both depend on the thread, from 3000 bytes up to 4455, so a result
            // mixed up between threads shows as a wrong length or checksum.
            std::string data = vctest::randomBytes(3000 + static_cast<std::size_t>(t) * 97,
                                                   static_cast<unsigned>(t));
            vctest::writeFile(src, data);
            std::string expectedSum = cksumOf(data);
            for (int i = 0; i < kIterations; ++i) {
                // A tree: build, render, parse, read, delete.
                VaultNode* root = VaultNode::initReturn();
                // The note holds characters that XML must escape and a two-byte UTF-8 letter. It
                // is stored under two names so that both ways of writing a value are used: "note"
                // is escaped, "Description" is written as hex.
                std::string note = "t" + std::to_string(t) + "&i<" + std::to_string(i) + "\xC3\xA9";
                root->create(VaultNode::Attr, "note")->setStringValue(note.c_str());
                root->create(VaultNode::Attr, "Description")->setStringValue(note.c_str());
                root->create(VaultNode::Attr, "n")->setIntValue(i);
                VaultNode::endReturn(root);
                QORUnicodeString text;
                root->toString(text);
                VaultNode::DeleteTree(root);
                VaultNode* back = nullptr;
                // A parse error becomes a null `back`, which is counted below. An exception that
                // left the thread's function would end the whole process.
                try {
                    back = VaultNode::fromString(text);
                } catch (const xercesc::SAXParseException&) {
                }
                check(back != nullptr);
                if (back) {
                    QORUnicodeString v1, v2;
                    // -1 is a value `i` never takes, so a getter that leaves `n` untouched is
                    // noticed.
                    int32_t n = -1;
                    // Positions start at 1 and follow the order of the create calls: note,
                    // Description, n.
                    back->getElemtentAt(1)->getStringValue(v1);
                    back->getElemtentAt(2)->getStringValue(v2);
                    back->getElemtentAt(3)->getIntValue(n);
                    check(v1.str() == note && v2.str() == note && n == i);
                    VaultNode::DeleteTree(back);
                }
                // Hex and the scrambler.
                uint8_t bytes[4] = {static_cast<uint8_t>(t), static_cast<uint8_t>(i), 0xAB, 0};
                _SEQUENCE_SEQUENCE_octet seq(4, 4, bytes, 0);
                QORUnicodeString hex, plain;
                // Four bytes must give eight digits even though the last byte is 0, so the
                // sequence's length has to decide and not a terminator.
                check(PRAXVaultServices::toHexa(seq, hex) == 0 && hex.GetLengthInByte() == 8);
                QORUnicodeString scrambled;
                check(PRAXVaultServices::encrypt("K9", note.c_str(), scrambled) == 0);
                check(PRAXVaultServices::decrypt("K9", scrambled, plain) == 0);
                // Files: copy and checksum, every 10th round (and a failing call for the trace).
                if (i % 10 == 0) {
                    PRAXIVaultError e;
                    check(PRAXVaultServices::CopyFile(src.c_str(), dst.c_str(), e, 1024) == 0);
                    uint32_t crc = 0, len = 0;
                    check(PRAXVaultServices::getCKSum(dst.c_str(), crc, len, e) == 0);
                    check(std::to_string(crc) == expectedSum && len == data.size());
                    // Nothing creates the ".none" file, so the call fails with errno 2, no such
                    // file. That is the source of the "ERROR: <errno =2 " lines accepted at the
                    // end.
                    check(PRAXVaultServices::RemoveFile((dst + ".none").c_str(), e) == E_FAIL);
                }
            }
        });
    }
    // The failure count and the trace lines are read only after every worker has finished.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Every trace line arrived whole: each is one of the library's own lines.
    auto lines = trace.lines();
    EXPECT_GT(lines.size(), static_cast<std::size_t>(kThreads * kIterations / 10));
    for (const auto& l : lines) {
        // rfind with position 0 can match only at the start, so each of these tests asks whether
        // the line begins with the prefix.
        bool known = l.rfind("PRAXVaultServices::", 0) == 0 || l.rfind("  ", 0) == 0 ||
                     l.rfind("ERROR: <errno =2 ", 0) == 0;
        EXPECT_TRUE(known) << l;
        // One broken line is enough to fail; stopping here avoids thousands of similar messages.
        if (!known) break;
    }
}

// One thread switches the library's trace channel off and on while others call a service that
// traces lines of several pieces: every line that arrives is one of the service's own lines.
TEST(Concurrency, TraceSwitchedWhileServicesTrace) {
    vctest::TempDir dir;
    vctest::TraceCapture trace;
    // Counts the workers still calling the service; the toggler runs until it reaches zero.
    std::atomic<int> running{4};
    std::thread toggler([&] {
        bool on = true;
        while (running.load() > 0) {
            on = !on;
            PRAXIVaultTrace.SetEnabled(on);
            std::this_thread::yield();
        }
        // The loop can stop with the channel off, so it is switched on again for whatever runs
        // next in this process.
        PRAXIVaultTrace.SetEnabled(true);
    });
    std::vector<std::thread> threads;
    std::set<std::string> expected = {
        "PRAXVaultServices::GetFileSize(QORUnicodeString, unsigned long)",
        "ERROR: QORGetFileInfo failed!!!"};
    for (int t = 0; t < 4; ++t) {
        std::string path = dir.file("missing" + std::to_string(t));
        // The set grows while earlier workers already run. That is no race, since no worker
        // touches it and it is read only after the joins.
        expected.insert("  INFO: Target file: <" + path + ">");
        // `path` is copied because the loop's own string dies at the end of the iteration, while
        // the thread may still be running.
        threads.emplace_back([&running, path] {
            PRAXIVaultError e;
            uint32_t size = 0;
            for (int i = 0; i < 5000; ++i) PRAXVaultServices::GetFileSize(path, size, e);
            --running;
        });
    }
    // The order of the joins is free, but the toggler cannot end before the last worker has
    // counted itself out.
    for (auto& th : threads) th.join();
    toggler.join();
    std::size_t garbled = 0;
    // Adds one for each line outside the six expected ones, the two fixed lines and one path line
    // per thread. Lines lost while the channel was off are not counted, as their number depends on
    // timing.
    for (const auto& l : trace.lines()) garbled += expected.count(l) == 0;
    EXPECT_EQ(garbled, 0u);
}
