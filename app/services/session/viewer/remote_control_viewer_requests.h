#pragma once

#include "platform/async/completer.h"

#include <QString>
#include <map>
#include <optional>
#include <variant>
#include <vector>

namespace zembra {

// The viewer's waiting requests of one kind, by request id. An answer takes its entry whether or
// not it is still awaited; an id without an entry (late, never asked) finds nothing.
template <typename T, typename Expected = std::monostate>
class PendingRequests {
public:
    struct Entry {
        Completer<T> completion;
        Expected expected;
    };

    Completer<T> add(const QString& requestId, Expected expected = {})
    {
        Entry entry{.completion = {}, .expected = std::move(expected)};
        auto completion = entry.completion;
        _entries.insert_or_assign(requestId, std::move(entry));
        return completion;
    }

    std::optional<Entry> take(const QString& requestId)
    {
        const auto found = _entries.find(requestId);
        if (found == _entries.end()) {
            return std::nullopt;
        }
        Entry entry = std::move(found->second);
        _entries.erase(found);
        return entry;
    }

    void remove(const QString& requestId) { _entries.erase(requestId); }

    std::vector<Entry> takeAll()
    {
        std::vector<Entry> all;
        for (auto& [id, entry] : _entries) {
            all.push_back(std::move(entry));
        }
        _entries.clear();
        return all;
    }

    const std::map<QString, Entry>& entries() const { return _entries; }
    bool empty() const { return _entries.empty(); }

private:
    std::map<QString, Entry> _entries;
};

}  // namespace zembra
