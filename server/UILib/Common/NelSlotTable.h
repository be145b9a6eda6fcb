// A fixed table of slots that owns the objects it holds: the model's disk,
// virtual-device and array tables and the scan lists. Reading a slot or
// walking the table gives plain pointers (null for an empty slot), valid as
// long as the object stays in its slot; putting an object into a slot hands
// it over, taking it out hands it back.
#pragma once

#include <array>
#include <cstddef>
#include <iterator>
#include <memory>
#include <utility>

template <typename T, size_t N>
class NelSlotTable {
public:
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T*;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = T*;

        const_iterator() = default;
        explicit const_iterator(const std::unique_ptr<T>* at) : m_at(at) {}
        T* operator*() const { return m_at->get(); }
        const_iterator& operator++()
        {
            ++m_at;
            return *this;
        }
        const_iterator operator++(int)
        {
            const_iterator was = *this;
            ++m_at;
            return was;
        }
        bool operator==(const const_iterator&) const = default;

    private:
        const std::unique_ptr<T>* m_at = nullptr;
    };

    static constexpr size_t size() { return N; }
    T* operator[](size_t slot) const { return m_slots[slot].get(); }
    const_iterator begin() const { return const_iterator(m_slots.data()); }
    const_iterator end() const { return const_iterator(m_slots.data() + N); }

    // The slot takes the object over; what it held before is deleted.
    void put(size_t slot, std::unique_ptr<T> item) { m_slots[slot] = std::move(item); }
    // The object leaves the slot, which is empty afterwards.
    std::unique_ptr<T> take(size_t slot) { return std::move(m_slots[slot]); }
    void clear()
    {
        for (std::unique_ptr<T>& item : m_slots)
            item.reset();
    }
    // The slots as plain pointers, for code that walks a list of them.
    std::array<T*, N> pointers() const
    {
        std::array<T*, N> out{};
        for (size_t i = 0; i < N; ++i)
            out[i] = m_slots[i].get();
        return out;
    }

private:
    std::array<std::unique_ptr<T>, N> m_slots;
};
