#include "component.h"

#include <algorithm>

namespace ostrim {

TComponent::TComponent(TComponent* owner) : owner_(owner) {
    if (owner_) owner_->components_.push_back(this);
}

TComponent::~TComponent() {
    destroying_ = true;
    NotifyRemoval();
    // Owned components go last made first, as they may refer to those made before them.
    while (!components_.empty()) {
        TComponent* last = components_.back();
        std::unique_ptr<TComponent> freed(last);  // its destructor leaves our list
        freed.reset();
    }
    if (owner_) {
        owner_->RemoveOwned(this);
        owner_->Notification(this, opRemove);
    }
}

void TComponent::Free(TComponent* component) noexcept {
    std::unique_ptr<TComponent> freed(component);
}

void TComponent::RemoveOwned(TComponent* component) noexcept {
    std::erase(components_, component);
}

void TComponent::FreeNotification(TComponent* other) {
    if (!other || other == this) return;
    if (std::find(freeNotifies_.begin(), freeNotifies_.end(), other) == freeNotifies_.end())
        freeNotifies_.push_back(other);
    if (std::find(other->freeNotifies_.begin(), other->freeNotifies_.end(), this) ==
        other->freeNotifies_.end())
        other->freeNotifies_.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* other) noexcept {
    if (!other) return;
    std::erase(freeNotifies_, other);
    std::erase(other->freeNotifies_, this);
}

void TComponent::Notification(TComponent*, TOperation) {}

void TComponent::NotifyRemoval() noexcept {
    while (!freeNotifies_.empty()) {
        TComponent* other = freeNotifies_.back();
        freeNotifies_.pop_back();
        std::erase(other->freeNotifies_, this);
        try {
            other->Notification(this, opRemove);
        } catch (...) {
            // An observer that fails to let go must not stop the others hearing of it.
        }
    }
}

namespace {
TApplicationExceptionHandler& ExceptionHandler() {
    static TApplicationExceptionHandler handler;
    return handler;
}
}  // namespace

void SetApplicationExceptionHandler(TApplicationExceptionHandler handler) {
    ExceptionHandler() = std::move(handler);
}

void HandleApplicationException() noexcept {
    try {
        if (ExceptionHandler()) ExceptionHandler()(std::current_exception());
    } catch (...) {
        // The handler's own failure has nowhere to go.
    }
}

}  // namespace ostrim
