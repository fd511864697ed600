/*
 * Checks the pointer list QORRawCollPV: one-based positions, lookups, removals, sorting and set
 * operations. The entries are addresses of four global ints whose values are not used, so only
 * pointer identity and address order matter. Each test carries one list through successive edits,
 * so its later expectations depend on the earlier calls.
 */
#include "tests/support/TestSupport.h"

namespace {
int a, b, c, d;
void* P(int& x) {
    return &x;
}
int32_t byAddress(void* x, void* y) {
    return x < y ? -1 : (x > y ? 1 : 0);
}
} // namespace

TEST(QORRawCollPV, PositionsRunFromOne) {
    QORRawCollPV list(0);
    EXPECT_EQ(list.Size(), 0);
    EXPECT_EQ(list.Append(P(a)), 1);
    EXPECT_EQ(list.Append(P(b)), 2);
    EXPECT_EQ(list[1], P(a));
    EXPECT_EQ(list[2], P(b));
    EXPECT_EQ(list[0], nullptr);
    EXPECT_EQ(list[3], nullptr);
    list[2] = P(c);
    EXPECT_EQ(list[2], P(c));
    list[7] = P(d); // outside: a scratch slot, the list is unchanged
    EXPECT_EQ(list.Size(), 2);
    EXPECT_EQ(list.InsertAt(1, P(d)), 1);
    EXPECT_EQ(list.InsertAt(9, P(d)), -1);
    EXPECT_EQ(list.Locate(P(d)), 1);
    // The search starts at position 2, past the only match at 1; 0 means not found.
    EXPECT_EQ(list.Locate(P(d), 2), 0);
    EXPECT_EQ(list.NbOccur(P(a)), 1);
}

TEST(QORRawCollPV, RemovalsSortAndSetOperations) {
    void* items[] = {P(c), P(a), nullptr, P(b), P(a), nullptr};
    QORRawCollPV list(items, 6);
    EXPECT_EQ(list.RemoveNulls(), 2);
    QORRawCollPV dups;
    EXPECT_EQ(list.RemoveDuplicates(&dups), 1);
    EXPECT_EQ(dups.Size(), 1);
    EXPECT_EQ(list.Size(), 3);
    list.QuickSort(byAddress);
    for (int32_t i = 1; i < list.Size(); ++i) EXPECT_LT(list[i], list[i + 1]);
    QORRawCollPV copy(list);
    EXPECT_EQ(copy == list, 1);
    copy.Swap(1, 3);
    EXPECT_EQ(copy != list, 1);
    EXPECT_NE(QORRawCollPV::Compare(copy, list, byAddress), 0);
    EXPECT_EQ(QORRawCollPV::Compare(list, list, byAddress), 0);

    void* other[] = {P(b), P(d)};
    QORRawCollPV second(other, 2), both;
    QORRawCollPV::Intersection(list, second, both);
    ASSERT_EQ(both.Size(), 1);
    EXPECT_EQ(both[1], P(b));
    // The count covers entries actually removed: b was present, d was not.
    EXPECT_EQ(list.Remove(second), 1);
    EXPECT_EQ(list.RemoveValue(P(a)), 1);
    // Only one entry, c, is left, so asking for five removes one and reports that.
    EXPECT_EQ(list.RemovePosition(1, 5), 1);
    EXPECT_EQ(list.Size(), 0);
    EXPECT_EQ(list.Size(3, P(d)), 3);
    EXPECT_EQ(list.NbOccur(P(d)), 3);
    void* out[2] = {};
    list.FillArray(out, 2);
    EXPECT_EQ(out[1], P(d));
    list.RemoveAll(QORCollec::FreeMemory);
    EXPECT_EQ(list.Size(), 0);
}
