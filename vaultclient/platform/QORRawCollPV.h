#pragma once

#include "vaultclient/platform/Export.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace QORCollec {
// What RemoveAll does with the collection's own storage.
enum MemoryHandling : int32_t { KeepMemory = 0, FreeMemory = 1 };
} // namespace QORCollec

// Ordered collection of untyped pointers; positions run from 1 to Size(). It never owns what
// its elements point to.
class VAULTPLATFORM_API QORRawCollPV {
public:
    using CompareFn = int32_t (*)(void*, void*);
    using Comparator = std::function<int32_t(void*, void*)>;

    // An empty collection with room reserved for initialSize elements.
    explicit QORRawCollPV(int32_t initialSize = 0);
    QORRawCollPV(void* const* array, int32_t count);
    QORRawCollPV(const QORRawCollPV&) = default;
    virtual ~QORRawCollPV();

    QORRawCollPV& operator=(const QORRawCollPV& other);
    // 0 when both hold the same pointers in the same order, else 1.
    int32_t operator!=(const QORRawCollPV& other) const;
    int32_t operator==(const QORRawCollPV& other) const { return (*this != other) == 0; }

    // The slot at a position from 1 to Size(); outside that range, a scratch slot holding null.
    void*& operator[](int32_t position);
    void* operator[](int32_t position) const;
    // The Size() slots in order, valid until the collection changes.
    void* const* Slots() const { return items_.data(); }

    // Appends; returns the new element count.
    int32_t Append(void* element);
    int32_t Append(const QORRawCollPV& other);
    // Inserts so that the element takes the position (1 to Size() + 1); returns the position,
    // or -1 for a position outside that range.
    int32_t InsertAt(int32_t position, void* element);
    // Position of the first occurrence at or after start; 0 when absent.
    int32_t Locate(void* element, int32_t start = 1) const;
    int32_t NbOccur(void* element) const;
    // Copies up to count elements into array.
    void FillArray(void** array, int32_t count) const;
    // Stable sort in ascending order of the comparison (negative: first argument first).
    void QuickSort(CompareFn compare);
    void Swap(int32_t position1, int32_t position2);
    // Element-wise comparison, then by size: negative, 0 or positive.
    static int32_t Compare(const QORRawCollPV& a, const QORRawCollPV& b, CompareFn compare);
    // result becomes the elements of a that b also holds, once each, in a's order.
    static void Intersection(const QORRawCollPV& a, const QORRawCollPV& b, QORRawCollPV& result);
    // Removes every element that other holds; returns the number removed.
    int32_t Remove(const QORRawCollPV& other);
    // Removes every occurrence; returns the number removed.
    int32_t RemoveValue(void* element);
    // Removes count elements from the position; returns the number removed (-1 for a position
    // outside the collection).
    int32_t RemovePosition(int32_t position, uint32_t count);
    void RemovePosition(int32_t position);
    void RemoveAll(QORCollec::MemoryHandling handling);
    // Removes later duplicates, appending each removed one to removed when it is not null;
    // returns the number removed.
    int32_t RemoveDuplicates(QORRawCollPV* removed);
    int32_t RemoveNulls();
    // Sets the element count; new slots hold filler. Returns the new count, or -1 for a
    // negative size.
    int32_t Size(int32_t newSize, void* filler);
    int32_t Size() const { return static_cast<int32_t>(items_.size()); }

protected:
    void SortWith(const Comparator& compare);
    static int32_t CompareWith(const QORRawCollPV& a, const QORRawCollPV& b,
                               const Comparator& compare);

private:
    std::vector<void*> items_;
    void* scratch_ = nullptr;
};
