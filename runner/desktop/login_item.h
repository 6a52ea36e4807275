#pragma once

#include <QString>
#include <stdexcept>

namespace zembra {

enum class LoginItemStatus { notRegistered, enabled, requiresApproval, notFound };

// A registration that fails carries a description the user can read.
class LoginItemError : public std::runtime_error {
public:
    explicit LoginItemError(const QString& description)
        : std::runtime_error(description.toStdString()), _description(description)
    {
    }
    QString description() const { return _description; }

private:
    QString _description;
};

// Starting the program when the user logs in.
class LoginItem {
public:
    virtual ~LoginItem() = default;
    virtual LoginItemStatus status() = 0;
    // Throws LoginItemError when the registration cannot be written.
    virtual void registerItem() = 0;
    // A registration that names this program where it no longer is (the program moved) names it
    // where it is now; anything else stays as it is. Throws LoginItemError as registerItem does.
    virtual void followProgram() = 0;
};

}  // namespace zembra
