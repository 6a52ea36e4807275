#pragma once

#include "platform/dialogs/file_dialogs.h"

#include <QStringList>
#include <deque>
#include <optional>

namespace zembra::test {

// File dialogs answered by the test: each call takes the next queued answer (none, as a cancel,
// when the queue is empty) and records its title.
class ScriptedFileDialogs : public FileDialogs {
public:
    std::deque<std::optional<QString>> folders;
    std::deque<std::optional<PickedFile>> files;
    QStringList titles;

    QCoro::Task<std::optional<QString>> chooseFolder(QString title) override
    {
        titles.append(title);
        std::optional<QString> answer;
        if (!folders.empty()) {
            answer = folders.front();
            folders.pop_front();
        }
        co_return answer;
    }

    QCoro::Task<std::optional<PickedFile>> pickFile(QString title) override
    {
        titles.append(title);
        std::optional<PickedFile> answer;
        if (!files.empty()) {
            answer = files.front();
            files.pop_front();
        }
        co_return answer;
    }
};

}  // namespace zembra::test
