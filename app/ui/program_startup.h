// The normal start of the program: the splash with its seven steps around the creation of
// the data modules and the windows in their fixed order, each into its global instance,
// and their release in the reverse order. A failure while one is created is reported once
// and ends the start: the program never runs half made.
//
// Thread contract: main thread only.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <vector>

namespace noteweald {

// What the start-up made, as the application object of the old platform owned it: freed
// in the reverse order of creation, each global instance cleared as its object goes.
class TProgramObjects {
  public:
    TProgramObjects() = default;
    ~TProgramObjects() { FreeAll(); }
    TProgramObjects(const TProgramObjects&) = delete;
    TProgramObjects& operator=(const TProgramObjects&) = delete;

    // Makes the object into its global instance. What the constructor raises passes on.
    template <class T, class Make>
    T& Create(const char* name, T*& global, Make make) {
        BeforeCreate(name);
        std::unique_ptr<T> made = make();
        T* object = made.release();
        global = object;
        Created(name, [object, &global] {
            if (global == object) global = nullptr;
            delete object;
        });
        return *object;
    }
    void FreeAll();
    bool Empty() const noexcept { return owned_.empty(); }

  private:
    struct TOwned {
        QString Name;
        std::function<void()> Free;
    };
    void BeforeCreate(const char* name);
    void Created(const char* name, std::function<void()> free);

    std::vector<TOwned> owned_;
};

// The names of the objects as they were created and, with a leading '~', freed, in order,
// since the log was last cleared.
std::vector<QString>& StartupLog();
// Test hook: runs before each object is created with its name; what it raises is what
// that object's creation would raise. Empty in the program.
std::function<void(const QString& name)>& StartupFaultHook();

// The steps of the normal start up to the event loop, the main window shown at the end.
// False when an object could not be created: the failure was reported (in the message
// dialog when showErrors, else on standard error) and everything made was freed again.
bool StartProgram(TProgramObjects& objects, bool showErrors);

}  // namespace noteweald
