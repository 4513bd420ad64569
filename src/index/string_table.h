// Compact tables for per-folder data: many short strings in one buffer, and a hash map from
// folder path to folder id that stores only ids (the paths are read back from the table).
// A folder costs ~10 bytes beyond its path text instead of ~300 with a string per folder.
#pragma once
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::index {

struct StringTable {
    std::string text;            // all strings, concatenated
    std::vector<uint64_t> ends;  // end offset of string i; it starts where string i-1 ends

    size_t size() const { return ends.size(); }
    bool empty() const { return ends.empty(); }
    std::string_view operator[](size_t i) const {
        uint64_t b = i ? ends[i - 1] : 0;
        return std::string_view(text).substr(b, ends[i] - b);
    }
    std::string_view back() const { return (*this)[size() - 1]; }
    void push_back(std::string_view s) {
        text.append(s);
        ends.push_back(text.size());
    }
    void reserve(size_t n) { ends.reserve(n); }
    void clear() {
        text.clear();
        ends.clear();
    }
    void shrink_to_fit() {
        text.shrink_to_fit();
        ends.shrink_to_fit();
    }

    struct iterator {
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::string_view;
        const StringTable* t;
        size_t i;
        std::string_view operator*() const { return (*t)[i]; }
        iterator& operator++() {
            ++i;
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++i;
            return old;
        }
        bool operator==(const iterator& o) const { return i == o.i; }
    };
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, size()}; }
};

// Folder path → folder id, open addressing over ids. Lookups read paths from the table the
// ids index, so every call takes that table.
struct DirMap {
    std::optional<uint32_t> find(const StringTable& paths, std::string_view rel) const;
    // Maps the path of id to id, replacing an older id of the same path.
    void put(const StringTable& paths, uint32_t id);
    // Removes rel; false when it was not there.
    bool erase(const StringTable& paths, std::string_view rel);
    void clear();
    bool empty() const { return count == 0; }
    size_t size() const { return count; }

    std::vector<uint32_t> slots;  // id + 1; 0 = empty; kTomb = removed
    size_t count = 0;             // live mappings
    size_t used = 0;              // live mappings and tombstones
    static constexpr uint32_t kTomb = 0xFFFFFFFFu;

private:
    void grow(const StringTable& paths);
};

}  // namespace zelvo::index
