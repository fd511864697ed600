// A program that names nothing of the XML parser: its downloads, copies, checksums and written
// messages load neither Xerces-C nor ICU; its first fromString loads them (with the library's
// module over them), once, whichever threads ask first.

#include "tests/support/TestHttpServer.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <cstring>
#include <link.h>
#include <string>
#include <thread>
#include <vector>

namespace {

// Whether an object whose file name holds what is loaded into this process.
bool loaded(const char* what) {
    struct Find {
        const char* what;
        bool found;
    } find{what, false};
    // Visits the objects loaded in the process; the callback returns 0 because another value would
    // end the walk. It captures nothing, so that it converts to the C function pointer, and
    // reaches the result through data.
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* f = static_cast<Find*>(data);
            if (info->dlpi_name && std::strstr(info->dlpi_name, f->what)) f->found = true;
            return 0;
        },
        &find);
    return find.found;
}

// Parts of file names, without a suffix, because loaded() looks for them anywhere in the name.
const char* const kParser[] = {"libxerces-c", "libicuuc", "libVaultClientXml"};

// Val holds the text as hexadecimal bytes: 41, 42 and 43 are A, B and C, the value that readsAbc
// expects from the first child.
const char kMessage[] = "<?xml version=\"1.0\" ?><Instance Name=\"p\"><Attr Name=\"Name\" "
                        "Val=\"414243\"/></Instance>";

bool readsAbc(VaultNode* root) {
    QORUnicodeString value;
    return root && root->getFirstChild() && root->getFirstChild()->getStringValue(value) == 0 &&
           value == "ABC";
}

} // namespace

TEST(ParserLoading, FileWorkLeavesTheParserUnloadedTheFirstMessageLoadsIt) {
    ASSERT_TRUE(loaded("libVaultClient.so"));
    for (const char* p : kParser) ASSERT_FALSE(loaded(p)) << p << " is loaded at start";

    vctest::TempDir dir;
    vctest::TestHttpServer server;
    const std::string content(64 << 10, 'x');
    server.addFile("doc", content);
    QORHttpClient client(server.baseUrl().c_str());
    PRAXIVaultError e;
    QORUnicodeString address = "/files/doc";
    ASSERT_EQ(PRAXVaultServices::CopyFile(&client, address, static_cast<uint32_t>(content.size()),
                                          dir.file("got"), e, 1 << 20),
              0)
        << e.message.ConvertToChar();
    ASSERT_EQ(PRAXVaultServices::CopyFile(dir.file("got"), dir.file("copy"), e, 4096), 0);
    uint32_t sum = 0, length = 0;
    ASSERT_EQ(PRAXVaultServices::getCKSum(dir.file("copy"), sum, length, e), 0);
    EXPECT_EQ(length, content.size());
    VaultNode* reply = VaultNode::initReturn();
    reply->create(VaultNode::Attr, "size")->setIntValue(4096);
    QORUnicodeString text;
    reply->toString(text);
    VaultNode::DeleteTree(reply);
    EXPECT_EQ(VaultNode::fromString(""), nullptr); // an empty text needs no parser
    // This check must stay ahead of the parse below, after which all three are expected to be
    // loaded.
    for (const char* p : kParser) EXPECT_FALSE(loaded(p)) << p << " is loaded by file work";

    VaultNode* root = VaultNode::fromString(kMessage);
    EXPECT_TRUE(readsAbc(root));
    VaultNode::DeleteTree(root);
    for (const char* p : kParser) EXPECT_TRUE(loaded(p)) << p << " is not loaded by fromString";
}

TEST(ParserLoading, ThreadsReadingTheirFirstMessagesTogetherAllGetTrees) {
    // The parser is loaded once the test above has parsed, so this test needs a process of its
    // own: run after it in the same one, it would stop here.
    for (const char* p : kParser) ASSERT_FALSE(loaded(p)) << p << " is loaded at start";
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    // Ints and not bools: std::vector<bool> packs its elements into shared words, so threads
    // writing neighbouring ones would race, while each int is an object of its own.
    std::vector<int> good(kThreads, 0);
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Counted before the wait, so that go is set only when all 8 threads are running and
            // their first parses can overlap.
            ++ready;
            while (!go.load()) std::this_thread::yield(); // all start their first parse at once
            VaultParseStatus status;
            VaultNode* root = VaultNode::fromString(kMessage, status);
            good[t] = readsAbc(root) && status.code == 0;
            VaultNode::DeleteTree(root);
        });
    while (ready.load() < kThreads) std::this_thread::yield();
    go = true;
    // Joining first makes each thread's write to good visible before it is read.
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(good[t]) << "thread " << t;
}
