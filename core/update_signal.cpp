/*
 * Implements a one-shot channel whose two ends share one record guarded by a mutex.
 * make_update_signal builds that record and hands one end to each side. send sets the sent flag
 * only while the receiver is still open. Each end's close marks its own side closed. wait and poll
 * answer true once the flag is set, and false once the sender closed without it, with sent checked
 * first because send closes the sender too.
 */
#include "core/update_signal.h"

namespace vt {

UpdateSignalSender& UpdateSignalSender::operator=(UpdateSignalSender&& other) noexcept {
    if (this != &other) {
        // The end held now is closed before the other's channel is taken, so the old channel's
        // peer learns this end is gone.
        close();
        channel_ = std::move(other.channel_);
    }
    return *this;
}

UpdateSignalSender::~UpdateSignalSender() {
    close();
}

void UpdateSignalSender::close() {
    if (!channel_) {
        return;
    }
    // Moving the pointer out first leaves this end empty, so a second close or a later send
    // returns at the first check.
    auto channel = std::move(channel_);
    {
        std::lock_guard lock(channel->mutex);
        channel->sender_open = false;
    }
    // The notify comes after the lock is released, and wait re-checks its predicate on waking, so
    // a receiver blocked with nothing sent returns false.
    channel->changed.notify_all();
}

bool UpdateSignalSender::send() {
    if (!channel_) {
        return false;
    }
    bool delivered = false;
    {
        std::lock_guard lock(channel_->mutex);
        if (channel_->receiver_open) {
            channel_->sent = true;
            delivered = true;
        }
    }
    // The sender is spent even when nothing was delivered; a second send finds channel_ empty and
    // returns false.
    close();
    return delivered;
}

UpdateSignalReceiver& UpdateSignalReceiver::operator=(UpdateSignalReceiver&& other) noexcept {
    if (this != &other) {
        close();
        channel_ = std::move(other.channel_);
    }
    return *this;
}

UpdateSignalReceiver::~UpdateSignalReceiver() {
    close();
}

void UpdateSignalReceiver::close() {
    if (!channel_) {
        return;
    }
    // Only the flag changes here: no waiter sleeps on the receiver side, so nobody is notified.
    auto channel = std::move(channel_);
    std::lock_guard lock(channel->mutex);
    channel->receiver_open = false;
}

bool UpdateSignalReceiver::wait() {
    if (!channel_) {
        return false;
    }
    std::unique_lock lock(channel_->mutex);
    channel_->changed.wait(lock, [&] { return channel_->sent || !channel_->sender_open; });
    return channel_->sent;
}

std::optional<bool> UpdateSignalReceiver::poll() {
    if (!channel_) {
        return false;
    }
    std::lock_guard lock(channel_->mutex);
    if (channel_->sent) {
        return true;
    }
    if (!channel_->sender_open) {
        return false;
    }
    return std::nullopt;
}

std::pair<UpdateSignalSender, UpdateSignalReceiver> make_update_signal() {
    auto channel = std::make_shared<detail::UpdateSignalChannel>();
    return {UpdateSignalSender(channel), UpdateSignalReceiver(channel)};
}

}  // namespace vt
