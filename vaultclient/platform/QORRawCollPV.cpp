/*
 * Keeps bare pointers in one vector and turns callers' positions, which start at 1, into vector
 * indexes by subtracting 1 after a range check. Elements are matched by address unless the caller
 * passes a comparison, and what they point to is neither read nor freed here. Sorting and ordering
 * run through SortWith and CompareWith, which the plain-function versions wrap. Operations on two
 * collections and the removal of duplicates look addresses up in hash sets.
 */
#include "vaultclient/platform/QORRawCollPV.h"

#include <algorithm>
#include <unordered_set>

QORRawCollPV::QORRawCollPV(int32_t initialSize) {
    if (initialSize > 0) items_.reserve(static_cast<std::size_t>(initialSize));
}

QORRawCollPV::QORRawCollPV(void* const* array, int32_t count) {
    if (array && count > 0) items_.assign(array, array + count);
}

QORRawCollPV::~QORRawCollPV() = default;

QORRawCollPV& QORRawCollPV::operator=(const QORRawCollPV& other) {
    if (this != &other) items_ = other.items_;
    return *this;
}

int32_t QORRawCollPV::operator!=(const QORRawCollPV& other) const {
    return items_ == other.items_ ? 0 : 1;
}

void*& QORRawCollPV::operator[](int32_t position) {
    if (position < 1 || position > Size()) {
        // Cleared on each such call, since a caller may have written through the reference
        // returned earlier; the next bad position must still read as null.
        scratch_ = nullptr;
        return scratch_;
    }
    return items_[static_cast<std::size_t>(position - 1)];
}

void* QORRawCollPV::operator[](int32_t position) const {
    if (position < 1 || position > Size()) return nullptr;
    return items_[static_cast<std::size_t>(position - 1)];
}

int32_t QORRawCollPV::Append(void* element) {
    if (items_.capacity() == 0) items_.reserve(8); // skip the smallest growth steps
    items_.push_back(element);
    return Size();
}

int32_t QORRawCollPV::Append(const QORRawCollPV& other) {
    // Inserting a vector's own range into itself is not allowed, because growth can move the
    // elements being read. The copy keeps the source still, so {p, q} becomes {p, q, p, q}.
    if (&other == this) {
        std::vector<void*> copy = items_;
        items_.insert(items_.end(), copy.begin(), copy.end());
    } else {
        items_.insert(items_.end(), other.items_.begin(), other.items_.end());
    }
    return Size();
}

int32_t QORRawCollPV::InsertAt(int32_t position, void* element) {
    // Size() + 1 is accepted and appends: with 3 elements, position 4 gives begin() + 3, which is
    // end().
    if (position < 1 || position > Size() + 1) return -1;
    items_.insert(items_.begin() + (position - 1), element);
    return position;
}

int32_t QORRawCollPV::Locate(void* element, int32_t start) const {
    for (int32_t i = std::max(start, 1); i <= Size(); ++i)
        if (items_[static_cast<std::size_t>(i - 1)] == element) return i;
    return 0;
}

int32_t QORRawCollPV::NbOccur(void* element) const {
    return static_cast<int32_t>(std::count(items_.begin(), items_.end(), element));
}

void QORRawCollPV::FillArray(void** array, int32_t count) const {
    if (!array) return;
    for (int32_t i = 0; i < count && i < Size(); ++i)
        array[i] = items_[static_cast<std::size_t>(i)];
}

void QORRawCollPV::SortWith(const Comparator& compare) {
    if (!compare) return;
    // The three-way result is reduced to the strict less-than that stable_sort requires; counting
    // 0 as less would break its ordering rule.
    std::stable_sort(items_.begin(), items_.end(),
                     [&](void* a, void* b) { return compare(a, b) < 0; });
}

void QORRawCollPV::QuickSort(CompareFn compare) {
    if (compare) SortWith(compare);
}

void QORRawCollPV::Swap(int32_t position1, int32_t position2) {
    if (position1 < 1 || position1 > Size() || position2 < 1 || position2 > Size()) return;
    std::swap(items_[static_cast<std::size_t>(position1 - 1)],
              items_[static_cast<std::size_t>(position2 - 1)]);
}

int32_t QORRawCollPV::CompareWith(const QORRawCollPV& a, const QORRawCollPV& b,
                                  const Comparator& compare) {
    std::size_t n = std::min(a.items_.size(), b.items_.size());
    // With an empty comparison the loop is skipped and size alone decides. Otherwise {p, q}
    // against {p, q, r} passes two equal pairs and gives -1.
    for (std::size_t i = 0; i < n && compare; ++i) {
        int32_t c = compare(a.items_[i], b.items_[i]);
        if (c != 0) return c;
    }
    if (a.items_.size() == b.items_.size()) return 0;
    return a.items_.size() < b.items_.size() ? -1 : 1;
}

int32_t QORRawCollPV::Compare(const QORRawCollPV& a, const QORRawCollPV& b, CompareFn compare) {
    return CompareWith(a, b, compare ? Comparator(compare) : Comparator());
}

void QORRawCollPV::Intersection(const QORRawCollPV& a, const QORRawCollPV& b,
                                QORRawCollPV& result) {
    std::unordered_set<void*> inB(b.items_.begin(), b.items_.end()), taken;
    // Built apart from result, so that result may be the same object as a or b. The taken set lets
    // each pointer through once: a = {p, q, p} with b = {p} gives {p}.
    std::vector<void*> out;
    for (void* p : a.items_)
        if (inB.count(p) && taken.insert(p).second) out.push_back(p);
    result.items_ = std::move(out);
}

int32_t QORRawCollPV::Remove(const QORRawCollPV& other) {
    // A separate set, so that other may be this collection: remove_if shifts the vector while the
    // lookups go on.
    std::unordered_set<void*> drop(other.items_.begin(), other.items_.end());
    std::size_t before = items_.size();
    items_.erase(
        std::remove_if(items_.begin(), items_.end(), [&](void* p) { return drop.count(p) != 0; }),
        items_.end());
    return static_cast<int32_t>(before - items_.size());
}

int32_t QORRawCollPV::RemoveValue(void* element) {
    std::size_t before = items_.size();
    items_.erase(std::remove(items_.begin(), items_.end(), element), items_.end());
    return static_cast<int32_t>(before - items_.size());
}

int32_t QORRawCollPV::RemovePosition(int32_t position, uint32_t count) {
    if (position < 1 || position > Size()) return -1;
    std::size_t from = static_cast<std::size_t>(position - 1);
    // Clamped to what is left: with 5 elements, position 4 and count 10, from is 3 and n is 2.
    std::size_t n = std::min<std::size_t>(count, items_.size() - from);
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(from),
                 items_.begin() + static_cast<std::ptrdiff_t>(from + n));
    return static_cast<int32_t>(n);
}

void QORRawCollPV::RemovePosition(int32_t position) {
    RemovePosition(position, 1);
}

void QORRawCollPV::RemoveAll(QORCollec::MemoryHandling handling) {
    items_.clear();
    if (handling == QORCollec::FreeMemory) items_.shrink_to_fit();
}

int32_t QORRawCollPV::RemoveDuplicates(QORRawCollPV* removed) {
    std::unordered_set<void*> seen;
    std::vector<void*> kept;
    int32_t n = 0;
    for (void* p : items_) {
        if (seen.insert(p).second) {
            kept.push_back(p);
        } else {
            ++n;
            // Appending to this same vector inside the loop could move its storage and invalidate
            // the iteration, so passing the collection itself only drops the duplicates.
            if (removed && removed != this) removed->items_.push_back(p);
        }
    }
    items_ = std::move(kept);
    return n;
}

int32_t QORRawCollPV::RemoveNulls() {
    return RemoveValue(nullptr);
}

int32_t QORRawCollPV::Size(int32_t newSize, void* filler) {
    if (newSize < 0) return -1;
    items_.resize(static_cast<std::size_t>(newSize), filler);
    return Size();
}
