#pragma once

/// \file
/// Collections of untyped pointers: QORRawCollPV.

#include "vaultclient/platform/Export.h"

#include <cstdint>
#include <functional>
#include <vector>

/// Options of the platform's collections.
namespace QORCollec {
/// What RemoveAll does with the collection's own storage.
enum MemoryHandling : int32_t {
    KeepMemory = 0, ///< Keep the storage for later elements.
    FreeMemory = 1  ///< Give the storage back.
};
} // namespace QORCollec

/// Ordered collection of untyped pointers; positions run from 1 to Size(). It never owns what
/// its elements point to.
class VAULTPLATFORM_API QORRawCollPV {
public:
    /// Comparison of two elements: negative when the first sorts first, 0 when equal.
    using CompareFn = int32_t (*)(void*, void*);
    /// Comparison of two elements, as CompareFn, with state.
    using Comparator = std::function<int32_t(void*, void*)>;

    /// An empty collection with room reserved for initialSize elements.
    explicit QORRawCollPV(int32_t initialSize = 0);
    /// The first count elements of array, in order (none for a null array or count <= 0).
    QORRawCollPV(void* const* array, int32_t count);
    /// A copy of the pointers (not of what they point to).
    QORRawCollPV(const QORRawCollPV&) = default;
    /// Releases the collection's storage; the elements' targets are not touched.
    virtual ~QORRawCollPV();

    /// Becomes a copy of other's pointers.
    QORRawCollPV& operator=(const QORRawCollPV& other);
    /// 0 when both hold the same pointers in the same order, else 1.
    int32_t operator!=(const QORRawCollPV& other) const;
    /// 1 when both hold the same pointers in the same order, else 0.
    int32_t operator==(const QORRawCollPV& other) const { return (*this != other) == 0; }

    /// The slot at a position from 1 to Size(); outside that range, a scratch slot holding null.
    void*& operator[](int32_t position);
    /// The element at a position from 1 to Size(); null outside that range.
    void* operator[](int32_t position) const;
    /// The Size() slots in order, valid until the collection changes.
    void* const* Slots() const { return items_.data(); }

    /// Appends; returns the new element count.
    int32_t Append(void* element);
    /// Appends other's elements in order; returns the new element count.
    int32_t Append(const QORRawCollPV& other);
    /// Inserts so that the element takes the position (1 to Size() + 1); returns the position,
    /// or -1 for a position outside that range.
    int32_t InsertAt(int32_t position, void* element);
    /// Position of the first occurrence at or after start; 0 when absent.
    int32_t Locate(void* element, int32_t start = 1) const;
    /// The number of occurrences of element.
    int32_t NbOccur(void* element) const;
    /// Copies up to count elements into array.
    void FillArray(void** array, int32_t count) const;
    /// Stable sort in ascending order of the comparison (negative: first argument first).
    void QuickSort(CompareFn compare);
    /// Swaps two elements; nothing when a position is outside 1 to Size().
    void Swap(int32_t position1, int32_t position2);
    /// Element-wise comparison, then by size: negative, 0 or positive.
    static int32_t Compare(const QORRawCollPV& a, const QORRawCollPV& b, CompareFn compare);
    /// result becomes the elements of a that b also holds, once each, in a's order.
    static void Intersection(const QORRawCollPV& a, const QORRawCollPV& b, QORRawCollPV& result);
    /// Removes every element that other holds; returns the number removed.
    int32_t Remove(const QORRawCollPV& other);
    /// Removes every occurrence; returns the number removed.
    int32_t RemoveValue(void* element);
    /// Removes count elements from the position; returns the number removed (-1 for a position
    /// outside the collection).
    int32_t RemovePosition(int32_t position, uint32_t count);
    /// Removes the element at the position, if there is one.
    void RemovePosition(int32_t position);
    /// Removes every element; FreeMemory also gives the storage back.
    void RemoveAll(QORCollec::MemoryHandling handling);
    /// Removes later duplicates, appending each removed one to removed when it is not null;
    /// returns the number removed.
    int32_t RemoveDuplicates(QORRawCollPV* removed);
    /// Removes every null element; returns the number removed.
    int32_t RemoveNulls();
    /// Sets the element count; new slots hold filler. Returns the new count, or -1 for a
    /// negative size.
    int32_t Size(int32_t newSize, void* filler);
    /// The number of elements.
    int32_t Size() const { return static_cast<int32_t>(items_.size()); }

protected:
    /// Stable sort with a comparison that has state.
    void SortWith(const Comparator& compare);
    /// Compare, with a comparison that has state.
    static int32_t CompareWith(const QORRawCollPV& a, const QORRawCollPV& b,
                               const Comparator& compare);

private:
    std::vector<void*> items_;
    void* scratch_ = nullptr;
};
