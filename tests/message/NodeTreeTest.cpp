/*
 * Pins down how a tree of VaultNode objects behaves: typed values kept as text, child lists
 * counted from 1, deletion order, and the list class that holds the children. Most trees grow
 * through create; where a test needs its own node class in the tree, adopt writes it into a slot
 * of the parent's list. Those classes report through globals or outside counters, which must be
 * set before the nodes die and outlive them. The final test exercises the list by itself, with
 * nodes on the stack.
 */
#include "tests/support/TestSupport.h"

#include <memory>

TEST(VaultNode, NewNodeHasKindNameAndNothingElse) {
    VaultNode n(VaultNode::Instance, "root");
    EXPECT_EQ(n.getType(), 1);
    QORUnicodeString name;
    EXPECT_EQ(n.getName(name), 0);
    EXPECT_EQ(name.str(), "root");
    // The preset text shows that a failed read leaves the caller's string as it was.
    QORUnicodeString v = "untouched";
    EXPECT_EQ(n.getStringValue(v), -1);
    EXPECT_EQ(v.str(), "untouched");
    EXPECT_EQ(n.getFirstChild(), nullptr);
    EXPECT_EQ(n.getSecondChild(), nullptr);
    EXPECT_EQ(n.getElemtentAt(1), nullptr);
    EXPECT_EQ(n.getNextSibling(), nullptr);
    // Until a first child exists there is no list to hand out: the call gives -1 and the pointer
    // stays null.
    QORListPtrVaultNode* list = nullptr;
    EXPECT_EQ(n.getChildNodes(&list), -1);
    EXPECT_EQ(list, nullptr);
}

TEST(VaultNode, TypedValuesOnAttrNodesOnly) {
    VaultNode attr(VaultNode::Attr, "a"), inst(VaultNode::Instance, "i");
    int32_t i = 0;
    EXPECT_EQ(attr.setIntValue(-5), 0);
    EXPECT_EQ(attr.getIntValue(i), 0);
    EXPECT_EQ(i, -5);
    // A setter on an Instance is refused with -1, and the read below confirms that no value was
    // stored.
    EXPECT_EQ(inst.setIntValue(-5), -1);
    QORUnicodeString s;
    EXPECT_EQ(inst.getStringValue(s), -1);

    EXPECT_EQ(attr.setLongValue(123456), 0);
    EXPECT_EQ(attr.getLongValue(i), 0);
    EXPECT_EQ(i, 123456);

    // Exactly 1 is stored as "true"; other non-zero bytes such as 2 and 255 become "false", unlike
    // the usual C reading.
    struct BoolCase {
        uint8_t in;
        const char* text;
    } bools[] = {{1, "true"}, {0, "false"}, {2, "false"}, {255, "false"}};
    for (const auto& b : bools) {
        EXPECT_EQ(attr.setBooleanValue(b.in), 0);
        EXPECT_EQ(attr.getStringValue(s), 0);
        EXPECT_EQ(s.str(), b.text);
    }
    // The two reads interpret the same text differently. The integer takes leading blanks, a sign
    // and digits and stops at the first other character, so "12abc" gives 12 and "abc" gives 0
    // without an error. The boolean compares words: "true" gives 1, while "1" and "yes" give 0.
    struct ReadCase {
        const char* text;
        int32_t asInt;
        uint8_t asBool;
    } reads[] = {{"12abc", 12, 0}, {"abc", 0, 0},  {"1", 1, 0},
                 {"yes", 0, 0},    {"true", 0, 1}, {"  -7", -7, 0}};
    for (const auto& r : reads) {
        attr.setStringValue(r.text);
        // 9 is neither valid answer, so a read that forgot to write the flag would show.
        uint8_t flag = 9;
        EXPECT_EQ(attr.getIntValue(i), 0);
        EXPECT_EQ(i, r.asInt) << r.text;
        EXPECT_EQ(attr.getBooleanValue(flag), 0);
        EXPECT_EQ(flag, r.asBool) << r.text;
    }
    attr.setStringValue("");
    EXPECT_EQ(attr.getIntValue(i), -1); // an empty value counts as absent
}

TEST(VaultNode, ByteValuesTravelAsHex) {
    VaultNode attr(VaultNode::Attr, "b");
    uint8_t in[] = {0x00, 0xFF};
    _SEQUENCE_SEQUENCE_octet seq(2, 2, in, 0);
    EXPECT_EQ(attr.setByteValue(seq), 0);
    QORUnicodeString s;
    attr.getStringValue(s);
    EXPECT_EQ(s.str(), "00FF");
    uint8_t two[2] = {9, 9}, one[1] = {9};
    _SEQUENCE_SEQUENCE_octet out2(2, 2, two, 0), out1(1, 1, one, 0);
    EXPECT_EQ(attr.getByteValue(out2), 0);
    EXPECT_EQ(two[0], 0x00);
    EXPECT_EQ(two[1], 0xFF);
    // Two stored bytes do not fit into room for one, so the result is -3. The buffer is written
    // all the same: its 9 has become 0.
    EXPECT_EQ(attr.getByteValue(out1), -3);
    EXPECT_EQ(one[0], 0);
    // 513 bytes are refused as a whole, and the earlier "00FF" survives the failed call.
    std::vector<uint8_t> big(513, 1);
    _SEQUENCE_SEQUENCE_octet tooLong(513, 513, big.data(), 0);
    EXPECT_EQ(attr.setByteValue(tooLong), E_FAIL);
    attr.getStringValue(s);
    EXPECT_EQ(s.str(), "00FF");
}

TEST(VaultNode, ChildrenSiblingsAndTheOwnList) {
    auto* root = new VaultNode(VaultNode::Instance, "r");
    vctest::TreeGuard guard{root};
    VaultNode* c1 = root->create(VaultNode::Attr, "1");
    VaultNode* c2 = root->create(VaultNode::Attr, "2");
    VaultNode* c3 = root->create(VaultNode::Sequence, "3");
    EXPECT_EQ(root->getFirstChild(), c1);
    EXPECT_EQ(root->getSecondChild(), c2);
    EXPECT_EQ(root->getElemtentAt(3), c3);
    // With three children the valid positions are 1 to 3; one past the end, zero and negative
    // positions give null instead of reading outside the list.
    EXPECT_EQ(root->getElemtentAt(4), nullptr);
    EXPECT_EQ(root->getElemtentAt(0), nullptr);
    EXPECT_EQ(root->getElemtentAt(-1), nullptr);
    EXPECT_EQ(c1->getNextSibling(), c2);
    EXPECT_EQ(c2->getNextSibling(), c3);
    EXPECT_EQ(c3->getNextSibling(), nullptr);
    // Siblings are found through a parent, so a root has none.
    EXPECT_EQ(root->getNextSibling(), nullptr);
    EXPECT_EQ(c3->getParent(), root);

    QORListPtrVaultNode* list = nullptr;
    EXPECT_EQ(root->getChildNodes(&list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->Size(), 3);
    list->Swap(1, 2); // the node's own list: the tree sees the change
    EXPECT_EQ(root->getFirstChild(), c2);
    EXPECT_EQ(c2->getNextSibling(), c1);

    // The kind does not restrict the structure: an Attr accepts children as well.
    VaultNode* grand = c1->create(VaultNode::Attr, "under an attr");
    EXPECT_EQ(c1->getFirstChild(), grand);
}

namespace {
// Points at the running test's vector. It must be set before a Recording dies, because the
// destructor uses it unchecked, and it is cleared before that vector goes out of scope.
std::vector<std::string>* deletions = nullptr;
// Logs its own destruction as name/child count, for example "b/3", so that one list of strings
// shows both the order and what was still attached.
struct Recording : VaultNode {
    using VaultNode::VaultNode;
    ~Recording() override {
        QORUnicodeString n;
        getName(n);
        // What the destructor sees: its name and the children still under it.
        deletions->push_back(n.str() + "/" + std::to_string(childCount()));
    }
};

// Puts child at the end of parent's list (the list that getChildNodes hands out).
template <typename Node> Node* adopt(VaultNode* parent, Node* child) {
    // Creating a throwaway child makes sure that the parent has a list with a slot to overwrite.
    // It also means that each adopt costs one call of the parent's create, which the call counts
    // further down include.
    VaultNode* placeholder = parent->create(VaultNode::Attr, "placeholder");
    QORListPtrVaultNode* list = nullptr;
    parent->getChildNodes(&list);
    (*list)[list->Size()] = child;
    // Deleted after its slot was overwritten; the other way round the list would briefly hold a
    // dangling pointer.
    delete placeholder;
    return child;
}
} // namespace

TEST(VaultNode, DeleteTreeFromAnyNodeDeletesLastChildFirst) {
    std::vector<std::string> order;
    deletions = &order;
    auto* root = new Recording(VaultNode::Instance, "root");
    QORListPtrVaultNode* list = nullptr;
    VaultNode* a = root->create(VaultNode::Instance, "a");
    root->getChildNodes(&list);
    auto* b = new Recording(VaultNode::Instance, "b"); // put into the list by hand
    list->Append(b);
    auto* b1 = new Recording(VaultNode::Attr, "b1");
    auto* b2 = new Recording(VaultNode::Attr, "b2");
    VaultNode* aLeaf = a->create(VaultNode::Attr, "a1");
    (void)aLeaf;
    // Gives b a list, since a node without children has none; its slot is then taken over by b1.
    b->create(VaultNode::Attr, "tmp");
    QORListPtrVaultNode* blist = nullptr;
    b->getChildNodes(&blist);
    VaultNode* tmp = (*blist)[1];
    (*blist)[1] = b1;
    delete tmp;             // no longer in the list
    // The null still occupies a slot: b1, null and b2 make three, hence "b/3" below.
    blist->Append(nullptr); // null entries are skipped
    blist->Append(b2);
    // Starts two levels down, yet the whole tree goes, root included: DeleteTree climbs through
    // the parents first. Nodes a and a1 are plain and leave no entry.
    VaultNode::DeleteTree(aLeaf);
    deletions = nullptr;
    // Every destructor starts with its children still there; they go after it, last first.
    EXPECT_EQ(order, (std::vector<std::string>{"root/2", "b/3", "b2/0", "b1/0"}));
}

// Destructors start parent before children, last child first, depth first; each slot is null
// once its child is gone.
TEST(VaultNode, DestructorsStartBeforeTheChildrenAreDeleted) {
    std::vector<std::string> order;
    deletions = &order;
    auto* root = new Recording(VaultNode::Instance, "root");
    auto* p1 = adopt(root, new Recording(VaultNode::Instance, "p1"));
    auto* p2 = adopt(root, new Recording(VaultNode::Instance, "p2"));
    adopt(p2, new Recording(VaultNode::Attr, "p2.a"));
    adopt(p2, new Recording(VaultNode::Attr, "p2.b"));
    adopt(p1, new Recording(VaultNode::Attr, "p1.a"));
    // Records the state of a list at the moment this node's destructor runs. It borrows the list
    // and the vector, so the list's owner must still hold it while its children are being deleted.
    struct SlotWatcher : VaultNode {
        QORListPtrVaultNode* list;
        std::vector<std::string>* seen;
        SlotWatcher(QORListPtrVaultNode* l, std::vector<std::string>* s)
            : VaultNode(VaultNode::Attr, "watch"), list(l), seen(s) {}
        ~SlotWatcher() override {
            // The parent's slots after this one (deleted before it) are null already.
            for (int32_t i = 1; i <= list->Size(); ++i)
                seen->push_back((*list)[i] ? "set" : "null");
        }
    };
    QORListPtrVaultNode* p2list = nullptr;
    p2->getChildNodes(&p2list);
    std::vector<std::string> slots;
    QORListPtrVaultNode* rootList = nullptr;
    root->getChildNodes(&rootList);
    // Watches p2's list from the middle of it: p2.b is gone, p2.a not yet.
    auto* watcher = new SlotWatcher(p2list, &slots);
    // Moves p2.b to slot 3, giving p2.a, watcher, p2.b. With deletion from the end, the watcher
    // sees "set", "set", "null": its own slot is still filled while its destructor runs.
    p2list->InsertAt(2, watcher);
    delete root;
    deletions = nullptr;
    EXPECT_EQ(order,
              (std::vector<std::string>{"root/2", "p2/3", "p2.b/0", "p2.a/0", "p1/1", "p1.a/0"}));
    EXPECT_EQ(slots, (std::vector<std::string>{"set", "set", "null"}));
}

namespace {
// A node that answers a kind of its choosing and counts the calls that reach it.
struct Disguised : VaultNode {
    // Kept outside the node so that the counts, the destructor's among them, can be read after the
    // node is gone.
    struct Calls {
        int getType = 0, create = 0, setStringValue = 0, destructor = 0;
    };
    int16_t answer;
    Calls* calls;
    // The stored kind goes to the base class and the answered one to getType, so a test can tell
    // which of the two a caller relied on.
    Disguised(int16_t stored, int16_t answered, const char* name, Calls* c)
        : VaultNode(stored, name), answer(answered), calls(c) {}
    ~Disguised() override { ++calls->destructor; }
    int16_t getType() override {
        ++calls->getType;
        return answer;
    }
    VaultNode* create(int16_t t, const QORUnicodeString& n) override {
        ++calls->create;
        return VaultNode::create(t, n);
    }
    int32_t setStringValue(const QORUnicodeString& v) override {
        ++calls->setStringValue;
        return VaultNode::setStringValue(v);
    }
};
} // namespace

// The writer writes each node by the kind that its getType answers, asking once per node and
// rendering; the tree's deletion runs each node's own destructor; the envelopes add through the
// node's create.
TEST(VaultNode, DerivedNodesAreAskedThroughTheirVirtualOperations) {
    Disguised::Calls root, hidden, asAttr, asInstance;
    auto* tree = new Disguised(VaultNode::Instance, VaultNode::Sequence, "root", &root);
    tree->create(VaultNode::Attr, "real")->setStringValue("v");
    // Answering Unknown drops the node and everything under it from the text, so neither "hidden"
    // nor "below" appears, although both are stored as Attr.
    adopt(tree, new Disguised(VaultNode::Attr, VaultNode::Unknown, "hidden", &hidden))
        ->create(VaultNode::Attr, "below");
    adopt(tree, new Disguised(VaultNode::Unknown, VaultNode::Attr, "asAttr", &asAttr));
    adopt(tree, new Disguised(VaultNode::Sequence, VaultNode::Instance, "asInstance", &asInstance));
    EXPECT_EQ(root.create, 4); // one child of its own, three placeholders of adopt

    const std::string text = "<?xml version=\"1.0\" ?><Sequence Name=\"root\">"
                             "<Attr Name=\"real\" Val=\"v\"/><Attr Name=\"asAttr\" Val=\"\"/>"
                             "<Instance Name=\"asInstance\"></Instance></Sequence>";
    // A second rendering must give the same text and raise each count from 1 to 2, so the kind is
    // asked again each time. The hidden node is asked too.
    for (int rendering = 1; rendering <= 2; ++rendering) {
        QORUnicodeString out;
        EXPECT_EQ(tree->toString(out), 0);
        EXPECT_EQ(out.str(), text);
        for (const Disguised::Calls* c : {&root, &hidden, &asAttr, &asInstance})
            EXPECT_EQ(c->getType, rendering);
    }

    // Adds a fifth child after the existing four, through the overridden create, which takes the
    // count from 4 to 5.
    VaultNode::endReturn(tree);
    EXPECT_EQ(root.create, 5);
    QORUnicodeString version;
    ASSERT_NE(tree->getElemtentAt(5), nullptr);
    EXPECT_EQ(tree->getElemtentAt(5)->getStringValue(version), 0);
    EXPECT_EQ(version.str(), "05.07.02");

    VaultNode::DeleteTree(tree->getFirstChild());
    for (const Disguised::Calls* c : {&root, &hidden, &asAttr, &asInstance})
        EXPECT_EQ(c->destructor, 1);
}

namespace {
long destroyed = 0;
struct Counted : VaultNode {
    using VaultNode::VaultNode;
    ~Counted() override { ++destroyed; }
};
} // namespace

// One stack frame per level would exhaust the stack at this depth, so a recursive deletion would
// crash here.
TEST(VaultNode, MillionLevelsDeepDeletesWithoutRecursion) {
    destroyed = 0;
    auto* root = new Counted(VaultNode::Instance, "0");
    VaultNode* n = root;
    // adopt returns the new node, so n moves one level down each time. Its placeholders are plain
    // nodes and are not counted: root, 1000000 levels and the leaf give 1000002.
    for (int i = 0; i < 1000000; ++i) n = adopt(n, new Counted(VaultNode::Instance, "d"));
    adopt(n, new Counted(VaultNode::Attr, "leaf"))->setIntValue(1);
    VaultNode::DeleteTree(root);
    EXPECT_EQ(destroyed, 1000002);
}

namespace {
// Three-way comparison by the bytes of the names, as the sorting and comparing calls expect:
// negative, zero or positive.
int32_t byName(VaultNode* a, VaultNode* b) {
    QORUnicodeString x, y;
    a->getName(x);
    b->getName(y);
    return x.str() < y.str() ? -1 : (x.str() > y.str() ? 1 : 0);
}
} // namespace

// The typed list passes everything on to the collection; sorting goes through the node
// comparison, and removing elements never deletes a node.
TEST(QORListPtrVaultNode, ForwardsToTheCollection) {
    // These nodes live on the stack, so a list that deleted its elements would break the test.
    VaultNode c(VaultNode::Attr, "c"), a(VaultNode::Attr, "a"), b(VaultNode::Attr, "b");
    VaultNode* items[] = {&c, &a, &b};
    QORListPtrVaultNode list(items, 3);
    list.QuickSort(byName);
    EXPECT_EQ(list[1], &a);
    EXPECT_EQ(list[2], &b);
    EXPECT_EQ(list[3], &c);
    QORListPtrVaultNode copy(list);
    EXPECT_EQ(copy == list, 1);
    EXPECT_EQ(QORListPtrVaultNode::Compare(copy, list, byName), 0);
    copy.RemovePosition(1);
    // copy is now b, c against a, b, c. The first pair decides, b after a, even though copy is
    // shorter.
    EXPECT_GT(QORListPtrVaultNode::Compare(copy, list, byName), 0);
    QORListPtrVaultNode both;
    QORListPtrVaultNode::Intersection(list, copy, both);
    EXPECT_EQ(both.Size(), 2);
    EXPECT_EQ(list.Locate(&c), 3);
    // The list becomes c, a, b, c, which gives the duplicate for the next steps to count and
    // remove.
    EXPECT_EQ(list.InsertAt(1, &c), 1);
    EXPECT_EQ(list.NbOccur(&c), 2);
    QORListPtrVaultNode dups;
    EXPECT_EQ(list.RemoveDuplicates(&dups), 1);
    EXPECT_EQ(list.RemoveValue(&a), 1);
    // Two entries remain, b and c; growing to five fills up with three nulls, the ones RemoveNulls
    // then takes out.
    list.Size(5);
    EXPECT_EQ(list.Size(), 5);
    EXPECT_EQ(list.RemoveNulls(), 3);
    list = copy;
    EXPECT_EQ(list.Size(), 2);
    list.RemoveAll(QORCollec::KeepMemory);
    EXPECT_EQ(list.Size(), 0); // the nodes themselves live on
    EXPECT_EQ(a.getType(), VaultNode::Attr);
}
