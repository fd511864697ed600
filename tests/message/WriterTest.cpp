/*
 * Checks how a VaultNode tree becomes XML text and what rendering does to the tree. Tests build
 * nodes with create and the value setters, call toString, then compare the text byte for byte and
 * in places read the values back. Rendering leaves each Attr's encoded value in its node, so cases
 * that need a known result start from newly built nodes. The attribute's name, and for
 * LocationPath its value too, decides between hex digits and readable text. Other tests cover
 * reused output strings, edited child lists, deep trees, large values and VaultString's capacity.
 */
#include "tests/support/TestSupport.h"
#include "tests/support/WorkedExamples.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Exposes the writer's protected encoders.
struct Encoders : VaultNode {
    using VaultNode::encodeString;
    using VaultNode::UENCString;
};

using vctest::kWorkedMessage;
} // namespace

TEST(Writer, WorkedExampleRendersByteForByte) {
    auto* root = new VaultNode(VaultNode::Instance, "parameters");
    vctest::TreeGuard guard{root};
    VaultNode* name = root->create(VaultNode::Attr, "Name");
    name->setStringValue("Plan \xC3\xA9.txt");
    root->create(VaultNode::Attr, "MimeType")->setStringValue("text/plain");
    root->create(VaultNode::Attr, "LocationPath")->setStringValue("D:/data/store.Vault");
    VaultNode* list = root->create(VaultNode::Sequence, "list");
    list->create(VaultNode::Attr, "size")->setIntValue(42);
    VaultNode* note = list->create(VaultNode::Attr, "note");
    note->setStringValue("a<b & \"c\"");

    QORUnicodeString text;
    EXPECT_EQ(note->toString(text), 0); // any node renders the whole tree
    EXPECT_EQ(text.str(), kWorkedMessage);
    EXPECT_EQ(text.GetLengthInByte(), 315);
    // Read after toString, the nodes hold the encoded forms: Name has two hex digits per UTF-8
    // byte, so P becomes 50 and the two-byte accented letter becomes C3A9, while note has
    // character references.
    QORUnicodeString v;
    name->getStringValue(v);
    EXPECT_EQ(v.str(), "506C616E20C3A92E747874");
    note->getStringValue(v);
    EXPECT_EQ(v.str(), "a&lt;b &amp; &quot;c&quot;");
}

// Description and OriginalHost come out as upper-case hex, MimeType and a name such as other as
// text with references. LocationPath stays readable when its one .Vault ends the value; text after
// it, or a second .Vault, turns the whole value into hex.
TEST(Writer, EncodesValuesByName) {
    struct Case {
        const char* name;
        std::string value;
        std::string written;
    } cases[] = {
        {"LocationPath", "x.Vault", "x.Vault"},
        {"LocationPath", ".Vault", ".Vault"},
        {"LocationPath", "a.Vault/b", "612E5661756C742F62"},
        {"LocationPath", "x.Vault.Vault", "782E5661756C742E5661756C74"},
        {"Description", "", ""},
        {"OriginalHost", "h", "68"},
        {"MimeType", "a'b>c", "a&apos;b&gt;c"},
        {"other", "tab\tlf\ncr\r", "tab&#9;lf&#10;cr&#13;"},
        {"Description", std::string(512, 'A'), ""}, // filled below
        {"Description", std::string(600, 'A'), ""}, // filled below: written in full
    };
    cases[8].written.clear();
    // These rows are addressed by index, so a row inserted above them would shift the loops onto
    // the wrong case. A is byte 0x41: 512 input bytes must give 1024 digits, and 600 must give
    // 1200.
    for (int i = 0; i < 512; ++i) cases[8].written += "41";
    for (int i = 0; i < 600; ++i) cases[9].written += "41";
    for (const auto& c : cases) {
        VaultNode attr(VaultNode::Attr, c.name);
        attr.setStringValue(c.value);
        QORUnicodeString text;
        attr.toString(text);
        std::string expected = std::string("<?xml version=\"1.0\" ?><Attr Name=\"") + c.name +
                               "\" Val=\"" + c.written + "\"/>";
        EXPECT_EQ(text.str(), expected) << c.name << " " << c.value.substr(0, 20);
    }
}

// A node of kind 0 is dropped with its whole subtree, so neither u nor below appears, and children
// of an Attr are skipped because it is written as a self-closing element. Without escaping, the
// quote in the root's name would end the name early and the remainder would read as markup.
TEST(Writer, NamesAreEscapedAndUnknownKindsLeftOut) {
    auto* root = new VaultNode(VaultNode::Instance, "a\"><Attr Name=\"x");
    vctest::TreeGuard guard{root};
    VaultNode* attr = root->create(VaultNode::Attr, "n&m");
    attr->setStringValue("v");
    attr->create(VaultNode::Attr, "hidden")->setStringValue("h"); // children of an Attr
    VaultNode* unknown = root->create(0, "u");
    unknown->create(VaultNode::Attr, "below")->setStringValue("b");
    root->create(VaultNode::Instance, "empty");
    QORUnicodeString text;
    root->toString(text);
    EXPECT_EQ(text.str(), "<?xml version=\"1.0\" ?>"
                          "<Instance Name=\"a&quot;&gt;&lt;Attr Name=&quot;x\">"
                          "<Attr Name=\"n&amp;m\" Val=\"v\"/>"
                          "<Instance Name=\"empty\"></Instance></Instance>");
    // The string still holds the previous document, so this also shows that rendering replaces it
    // even when only the declaration is left to write.
    VaultNode lone(0, "x");
    lone.toString(text);
    EXPECT_EQ(text.str(), "<?xml version=\"1.0\" ?>");
}

// The encoded value goes back into the node with nothing to mark it as encoded, so the second call
// escapes the ampersand of the first call's reference. Code that needs the same text twice has to
// keep the first result.
TEST(Writer, RenderingAgainEncodesAgain) {
    VaultNode attr(VaultNode::Attr, "v");
    attr.setStringValue("a&b");
    QORUnicodeString first, second;
    attr.toString(first);
    attr.toString(second);
    EXPECT_NE(first.str().find("Val=\"a&amp;b\""), std::string::npos);
    EXPECT_NE(second.str().find("Val=\"a&amp;amp;b\""), std::string::npos);
}

// The caller's string is written in place when it has the room, whatever it held: the text is
// exactly the tree's, never followed by what was there before, and a string without the room
// gets a new buffer.
TEST(Writer, RendersIntoTheCallersStringWhenItHasTheRoom) {
    // Builds an identical tree for each rendering, because rendering one tree twice would encode
    // its values twice. The 3000 bytes of Description become 6000 hex digits, so the text cannot
    // fit in 100 bytes but fits easily in 20000.
    auto tree = [] {
        auto* root = new VaultNode(VaultNode::Instance, "parameters");
        root->create(VaultNode::Attr, "note")->setStringValue("a&b");
        root->create(VaultNode::Attr, "Description")->setStringValue(std::string(3000, 'd'));
        return root;
    };
    std::string expected;
    {
        VaultNode* root = tree();
        vctest::TreeGuard guard{root};
        QORUnicodeString fresh;
        root->toString(fresh);
        expected = fresh.str();
    }
    struct Case {
        const char* what;
        std::string before;
        std::size_t capacity;
        bool reused;
    } cases[] = {
        {"longer text before", std::string(20000, 'x'), 20000, true},
        {"empty with room", "", 20000, true},
        {"as long as the text before", std::string(expected.size(), 'y'), 2 * expected.size(),
         true},
        {"too little room", "short", 100, false},
    };
    for (const Case& c : cases) {
        VaultNode* root = tree();
        vctest::TreeGuard guard{root};
        QORUnicodeString out(c.before);
        // Reserving may move the string, so it has to come before the data pointer is taken; that
        // pointer then shows whether toString kept the buffer.
        out.str().reserve(c.capacity);
        const char* buffer = out.str().data();
        root->toString(out);
        EXPECT_EQ(out.str(), expected) << c.what;
        EXPECT_EQ(out.str().data() == buffer, c.reused) << c.what;
    }
}

// The same string is input and output, so each encoder must cope with a result longer than its
// source: five characters grow to 25 bytes, two bytes to four digits. An empty string stays empty.
TEST(Writer, EncodersWorkInPlace) {
    QORUnicodeString s = "&<>\"'";
    Encoders::encodeString(s);
    EXPECT_EQ(s.str(), "&amp;&lt;&gt;&quot;&apos;");
    QORUnicodeString h = "\xC3\xA9";
    Encoders::UENCString(h);
    EXPECT_EQ(h.str(), "C3A9");
    QORUnicodeString e;
    Encoders::UENCString(e);
    EXPECT_EQ(e.str(), "");
}

TEST(Writer, HundredThousandLevelsRenderWithoutRecursion) {
    auto* root = new VaultNode(VaultNode::Instance, "r");
    vctest::TreeGuard guard{root};
    VaultNode* n = root;
    for (int i = 0; i < 100000; ++i) n = n->create(VaultNode::Sequence, "s");
    QORUnicodeString text;
    root->toString(text);
    // The declaration takes 22 bytes, the root's opening tag 19 and its closing tag 11; each of
    // the 100000 Sequence pairs adds 30, for 3000052 in all.
    EXPECT_EQ(text.GetLengthInByte(),
              22 + 19 + 11 +
                  100000 * static_cast<int32_t>(std::strlen("<Sequence Name=\"s\"></Sequence>")));
    // Each node has a single child, so following first children counts every level: the root plus
    // 100000. The parsed tree is separate from root and needs its own DeleteTree.
    VaultNode* back = VaultNode::fromString(text);
    ASSERT_NE(back, nullptr);
    int depth = 0;
    for (VaultNode* p = back; p; p = p->getFirstChild()) ++depth;
    EXPECT_EQ(depth, 100001);
    VaultNode::DeleteTree(back);
}

// Zero and negative sizes fall back to 1024. From a capacity of 8, 6 characters leave it alone, 7
// already double it to 16, and 20, more than doubling would hold, give 30.
TEST(VaultString, DefaultCapacityGrowthToFitAndReset) {
    EXPECT_EQ(VaultString(0).GetCapacity(), 1024);
    EXPECT_EQ(VaultString(-3).GetCapacity(), 1024);
    EXPECT_STREQ(VaultString(8).GetString(), "");
    struct Case {
        int n;
        int32_t capacity;
    } cases[] = {{6, 8}, {7, 16}, {10, 16}, {20, 30}};
    for (const auto& c : cases) {
        VaultString s(8);
        std::string piece(static_cast<std::size_t>(c.n), 'x');
        s.Append(piece.c_str());
        EXPECT_EQ(s.GetCapacity(), c.capacity) << c.n;
        EXPECT_EQ(std::string(s.GetString()), piece);
        s.Append("");
        EXPECT_EQ(s.GetLength(), c.n);
    }
    VaultString s(8);
    s.Append("abc");
    s.Reset();
    EXPECT_STREQ(s.GetString(), "");
    EXPECT_EQ(s.GetCapacity(), 8);
}

namespace {
// Removes from a node's list every entry it does not own, and repeated ones, so that the tree
// can be deleted after a test changed its lists.
void keepOwnChildren(VaultNode* owner) {
    QORListPtrVaultNode* list = nullptr;
    if (owner->getChildNodes(&list) != 0) return;
    std::vector<VaultNode*> own;
    // Positions start at 1. Ownership is read from getParent, so an entry that belongs to another
    // node is dropped, as are nulls and repeats; the remaining children keep the order in which
    // they first occur.
    for (int32_t i = 1; i <= list->Size(); ++i) {
        VaultNode* c = (*list)[i];
        if (c && c->getParent() == owner && std::find(own.begin(), own.end(), c) == own.end())
            own.push_back(c);
    }
    list->RemoveAll(QORCollec::KeepMemory);
    for (VaultNode* c : own) list->Append(c);
}

// Puts the entry straight into the owner's list, bypassing create, so it may be null, foreign or
// already listed. keepOwnChildren relies on the entry's parent staying what it was. A failed
// ASSERT returns from this helper only; the calling test goes on.
void appendEntry(VaultNode* owner, VaultNode* entry) {
    QORListPtrVaultNode* list = nullptr;
    ASSERT_EQ(owner->getChildNodes(&list), 0);
    list->Append(entry);
}
} // namespace

// Child lists changed by the caller: each shape renders as a writer that walks the tree once
// renders it, encoding an Attr value again at each further visit; a list entry that leads back
// to an open node (a cycle) is not followed again. Under the sanitizers this also shows the
// writer stays inside its buffer: the text's length is only known once it is written.
TEST(Writer, ChangedChildListsRenderAsOneWalk) {
    struct Case {
        const char* what;
        void (*change)(VaultNode* root, VaultNode* seq, VaultNode* attr, VaultNode* other);
        std::string text;
        std::string value; // the Attr's value afterwards
    } cases[] = {
        {"an Attr twice in its list",
         [](VaultNode* root, VaultNode*, VaultNode* attr, VaultNode*) { appendEntry(root, attr); },
         "<Instance Name=\"r\"><Sequence Name=\"s\"><Attr Name=\"k\" Val=\"1\"/></Sequence><Attr "
         "Name=\"v\" Val=\"a&amp;b\"/>"
         "<Attr Name=\"v\" Val=\"a&amp;amp;b\"/></Instance>",
         "a&amp;amp;b"},
        {"a hex-coded Attr three times",
         [](VaultNode* root, VaultNode* seq, VaultNode*, VaultNode*) {
             // Three visits encode three times: A gives 41, those two digits give 3431, and those
             // four give 33343331. Both entries under seq are reached before the one under root.
             VaultNode* d = seq->create(VaultNode::Attr, "Description");
             d->setStringValue("A");
             appendEntry(seq, d);
             appendEntry(root, d);
         },
         "<Instance Name=\"r\"><Sequence Name=\"s\"><Attr Name=\"k\" Val=\"1\"/><Attr "
         "Name=\"Description\" Val=\"41\"/>"
         "<Attr Name=\"Description\" Val=\"3431\"/></Sequence><Attr Name=\"v\" Val=\"a&amp;b\"/>"
         "<Attr Name=\"Description\" Val=\"33343331\"/></Instance>",
         "a&amp;b"},
        {"a Sequence twice, with what it holds",
         [](VaultNode* root, VaultNode* seq, VaultNode* attr, VaultNode*) {
             // The Attr v is now met inside s, then in root's own list, then inside s again, hence
             // three rounds of escaping. k is visited twice, but its value 1 has nothing to
             // escape.
             appendEntry(seq, attr);
             appendEntry(root, seq);
         },
         "<Instance Name=\"r\"><Sequence Name=\"s\"><Attr Name=\"k\" Val=\"1\"/><Attr Name=\"v\" "
         "Val=\"a&amp;b\"/></Sequence>"
         "<Attr Name=\"v\" Val=\"a&amp;amp;b\"/><Sequence Name=\"s\"><Attr Name=\"k\" Val=\"1\"/>"
         "<Attr Name=\"v\" Val=\"a&amp;amp;amp;b\"/></Sequence></Instance>",
         "a&amp;amp;amp;b"},
        {"the root in a list below it, and a node in its own list",
         [](VaultNode* root, VaultNode* seq, VaultNode*, VaultNode*) {
             // Both entries lead to nodes that are still open when they are reached, so the text
             // equals that of the unchanged tree.
             appendEntry(seq, root);
             appendEntry(seq, seq);
         },
         "<Instance Name=\"r\"><Sequence Name=\"s\"><Attr Name=\"k\" Val=\"1\"/></Sequence><Attr "
         "Name=\"v\" Val=\"a&amp;b\"/>"
         "</Instance>",
         "a&amp;b"},
        {"a node of another tree, and null",
         [](VaultNode*, VaultNode* seq, VaultNode*, VaultNode* other) {
             // The foreign Instance is rendered in place with its contents although seq is not its
             // parent, and the null entry is passed over.
             appendEntry(seq, other);
             appendEntry(seq, nullptr);
         },
         "<Instance Name=\"r\"><Sequence Name=\"s\"><Attr Name=\"k\" Val=\"1\"/><Instance "
         "Name=\"o\">"
         "<Attr Name=\"n\" Val=\"&lt;\"/></Instance></Sequence>"
         "<Attr Name=\"v\" Val=\"a&amp;b\"/></Instance>",
         "a&amp;b"},
    };
    for (const auto& c : cases) {
        auto* root = new VaultNode(VaultNode::Instance, "r");
        auto* other = new VaultNode(VaultNode::Instance, "o");
        vctest::TreeGuard guard{root}, otherGuard{other};
        other->create(VaultNode::Attr, "n")->setStringValue("<");
        VaultNode* seq = root->create(VaultNode::Sequence, "s");
        seq->create(VaultNode::Attr, "k")->setStringValue("1");
        VaultNode* attr = root->create(VaultNode::Attr, "v");
        attr->setStringValue("a&b");
        c.change(root, seq, attr, other);
        QORUnicodeString text;
        root->toString(text);
        EXPECT_EQ(text.str(), "<?xml version=\"1.0\" ?>" + c.text) << c.what;
        QORUnicodeString v;
        attr->getStringValue(v);
        EXPECT_EQ(v.str(), c.value) << c.what;
        // Both lists have to be repaired before the guards go out of scope, since deletion must
        // not meet shared, repeated or cyclic entries.
        keepOwnChildren(root);
        keepOwnChildren(seq);
    }
}

// Values long enough for the block escaper, with references at block edges, in dense runs
// and at the very end, and values of several megabytes: the text is the escaped value, wherever
// the value's bytes lie.
TEST(Writer, EscapesAtEveryPositionAndLength) {
    // One index k picks from both tables, so the references must stay in the same order as the
    // characters here.
    const std::string specials = "&<>\"'\t\n\r";
    const char* refs[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "&#9;", "&#10;", "&#13;"};
    std::mt19937 rng(3);
    for (int round = 0; round < 406; ++round) {
        // the last rounds: from 4 MiB, where the text's memory is set up differently
        std::size_t n = round < 400 ? rng() % 80 : (std::size_t{4} << 20) + rng() % 100000;
        std::string value, expected;
        // A draw from 0 to 3 gives a special character when it is below density - 1: none at
        // density 1, a quarter at 2, half at 3 and three quarters at 4.
        int density = 1 + static_cast<int>(rng() % 4); // from none to all
        for (std::size_t i = 0; i < n; ++i) {
            if (static_cast<int>(rng() % 4) < density - 1) {
                std::size_t k = rng() % specials.size();
                value += specials[k];
                expected += refs[k];
            } else if (rng() % 8 == 0) { // two bytes of UTF-8
                value += "\xC3\xA9";
                expected += "\xC3\xA9";
            } else {
                char c = static_cast<char>('a' + rng() % 26);
                value += c;
                expected += c;
            }
        }
        VaultNode attr(VaultNode::Attr, "note");
        attr.setStringValue(value);
        QORUnicodeString text;
        attr.toString(text);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes; the message shows
        // the value itself only when n is below 100.
        EXPECT_TRUE(text.str() ==
                    "<?xml version=\"1.0\" ?><Attr Name=\"note\" Val=\"" + expected + "\"/>")
            << (n < 100 ? value : "a value of " + std::to_string(n) + " bytes");
        QORUnicodeString kept; // the node keeps the escaped value
        attr.getStringValue(kept);
        EXPECT_TRUE(kept.str() == expected) << n;
        QORUnicodeString s = value.c_str();
        Encoders::encodeString(s);
        EXPECT_TRUE(s.str() == expected) << n;
    }
}

// Short values are estimated by their length: a message of many short values dense with
// references outgrows the estimate, and the text grows as it is written, many times over.
TEST(Writer, ShortValuesDenseWithReferencesOutgrowTheEstimate) {
    for (int count : {1, 40, 5000}) {
        VaultNode* seq = new VaultNode(VaultNode::Sequence, "s");
        std::string expected = "<?xml version=\"1.0\" ?><Sequence Name=\"s\">";
        for (int i = 0; i < count; ++i) {
            // Both patterns grow fivefold, 8 bytes to 40 and 6 to 30. With 5000 values the
            // references add 140000 bytes over the raw values.
            seq->create(VaultNode::Attr, "n")->setStringValue(i % 2 ? "&<&>\"'" : "&&&&&&&&");
            expected += i % 2
                            ? "<Attr Name=\"n\" Val=\"&amp;&lt;&amp;&gt;&quot;&apos;\"/>"
                            : "<Attr Name=\"n\" Val=\"&amp;&amp;&amp;&amp;&amp;&amp;&amp;&amp;\"/>";
        }
        expected += "</Sequence>";
        QORUnicodeString text;
        seq->toString(text);
        EXPECT_TRUE(text.str() == expected) << count << " values";
        VaultNode::DeleteTree(seq);
    }
}
