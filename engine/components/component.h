// The component base: a name, an owner that frees what it owns, and free notification.
//
// Ownership: a component made with an owner is owned by it (the owner frees the
// components it still holds, last made first, when it goes); one made without an owner
// belongs to whoever made it. Make() and Free() are the ownership pool's two ends.
//
// Thread contract: main thread only; serialised by the session lock where sessions are
// touched.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrim {

enum TOperation { opInsert, opRemove };

class TComponent {
  public:
    explicit TComponent(TComponent* owner);
    virtual ~TComponent();
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    // A component owned by owner; the owner frees it unless Free() does first.
    template <class T, class... A>
    static T& Make(TComponent& owner, A&&... args) {
        auto made = std::make_unique<T>(&owner, std::forward<A>(args)...);
        return *made.release();
    }
    // Frees an owned component now (the owner's pool end of Make).
    static void Free(TComponent* component) noexcept;

    const std::string& Name() const noexcept { return name_; }
    virtual void SetName(std::string_view name) { name_ = name; }
    TComponent* Owner() const noexcept { return owner_; }
    int ComponentCount() const noexcept { return int(components_.size()); }
    TComponent* Components(int index) const { return components_.at(size_t(index)); }
    int Tag = 0;

    // Asks for a Notification(this component, opRemove) when other goes; both ways.
    void FreeNotification(TComponent* other);
    void RemoveFreeNotification(TComponent* other) noexcept;
    bool IsDestroying() const noexcept { return destroying_; }

  protected:
    // The owner hears of its components coming and going; components that asked for free
    // notification hear of each other going.
    virtual void Notification(TComponent* component, TOperation operation);
    // A derived destructor that must have its observers act while it is still whole calls
    // this first; the base destructor does it for whoever remains.
    void NotifyRemoval() noexcept;
    void MarkDestroying() noexcept { destroying_ = true; }

  private:
    void RemoveOwned(TComponent* component) noexcept;

    std::string name_;
    TComponent* owner_;
    std::vector<TComponent*> components_;
    std::vector<TComponent*> freeNotifies_;
    bool destroying_ = false;
};

// The program's handler of exceptions that may not leave where they arose (an engine
// callback, a destructor): it gets the exception in flight. Without one they are dropped.
using TApplicationExceptionHandler = std::function<void(std::exception_ptr)>;
void SetApplicationExceptionHandler(TApplicationExceptionHandler handler);
// Call inside a catch block.
void HandleApplicationException() noexcept;

}  // namespace ostrim
