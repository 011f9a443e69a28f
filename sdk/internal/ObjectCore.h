#pragma once
// What every media object shares: its name, state, callback, frame sinks and last frame.
// Objects hold one ObjectCore and forward the matching IMObject operations to it.
// Thread-safe: deliver() runs on the object's media thread, the rest on any thread.

#include "sdk/MPlatform.h"

#include <atomic>
#include <map>
#include <mutex>

namespace kv::media {

class ObjectCore {
 public:
  eMState state() const { return state_.load(); }
  void setState(eMState s) { state_.store(s); }

  void setName(const std::string& name) {
    std::lock_guard lock(mutex_);
    name_ = name;
  }
  std::string name() const {
    std::lock_guard lock(mutex_);
    return name_;
  }

  void setCallback(const std::shared_ptr<IMCallback>& cb, int cookie) {
    std::lock_guard lock(mutex_);
    callback_ = cb;
    cookie_ = cookie;
    updateWantedLocked();
  }

  // `readsPictures`: whether the sink looks at the frames' pictures (see picturesWanted).
  uint64_t addSink(MFrameSink sink, bool readsPictures = true) {
    std::lock_guard lock(mutex_);
    uint64_t id = ++nextSink_;
    sinks_.emplace(id, Sink{std::move(sink), readsPictures});
    updateWantedLocked();
    return id;
  }
  void removeSink(uint64_t id) {
    std::lock_guard lock(mutex_);
    sinks_.erase(id);
    updateWantedLocked();
  }

  // Whether anyone taking the frames reads their pictures: a sink added as reading them, or a
  // callback that says it does. An object may leave its pictures undecoded while nobody does.
  // Any thread; cheap enough to ask for every picture.
  bool picturesWanted() const { return picturesWanted_.load(); }

  // Hands a finished frame to the callback and every sink, and keeps it as the last frame.
  // Sinks and callbacks run outside the lock so they may add or remove sinks.
  void deliver(const MFramePtr& frame) {
    std::shared_ptr<IMCallback> cb;
    int cookie = 0;
    std::vector<MFrameSink> sinks;
    {
      std::lock_guard lock(mutex_);
      last_ = frame;
      cb = callback_;
      cookie = cookie_;
      sinks.reserve(sinks_.size());
      for (auto& [id, s] : sinks_) sinks.push_back(s.deliver);
    }
    if (cb) cb->OnFrame(cookie, std::string(), frame);
    for (auto& s : sinks) s(frame);
  }

  MResult lastFrame(MFramePtr& out) const {
    std::lock_guard lock(mutex_);
    out = last_;
    return out ? MResult::Ok() : MResult::Fail("no frame delivered yet");
  }

  void sendEvent(const std::string& name, const std::string& param) {
    std::shared_ptr<IMCallback> cb;
    int cookie = 0;
    {
      std::lock_guard lock(mutex_);
      cb = callback_;
      cookie = cookie_;
    }
    if (cb) cb->OnEvent(cookie, std::string(), name, param, nullptr);
  }

 private:
  mutable std::mutex mutex_;
  std::atomic<eMState> state_{eMS_Closed};
  std::string name_;
  std::shared_ptr<IMCallback> callback_;
  int cookie_ = 0;
  struct Sink {
    MFrameSink deliver;
    bool readsPictures;
  };
  void updateWantedLocked() {
    bool wanted = callback_ && callback_->CallbackReadsPictures();
    for (const auto& [id, s] : sinks_) wanted = wanted || s.readsPictures;
    picturesWanted_.store(wanted);
  }

  std::map<uint64_t, Sink> sinks_;
  std::atomic<bool> picturesWanted_{false};
  uint64_t nextSink_ = 0;
  MFramePtr last_;
};

}  // namespace kv::media

namespace kv::media {

// The IMObject operations that every media object forwards unchanged to its ObjectCore.
// Objects derive from WithObjectCore<TheirInterfaces> and override only what they do
// differently (starting, closing, a state that depends on more than the core).
template <class Interfaces>
class WithObjectCore : public Interfaces {
 public:
  MResult ObjectStateGet(eMState& state) override {
    state = core_.state();
    return MResult::Ok();
  }
  MResult ObjectNameSet(const std::string& name) override {
    core_.setName(name);
    return MResult::Ok();
  }
  MResult ObjectNameGet(std::string& name) override {
    name = core_.name();
    return MResult::Ok();
  }
  MResult ObjectCallbackSet(const std::shared_ptr<IMCallback>& cb, int cookie) override {
    core_.setCallback(cb, cookie);
    return MResult::Ok();
  }
  uint64_t FrameSinkAdd(MFrameSink sink) override { return core_.addSink(std::move(sink)); }
  uint64_t FrameSinkAddWithoutPictures(MFrameSink sink) override { return core_.addSink(std::move(sink), false); }
  void FrameSinkRemove(uint64_t id) override { core_.removeSink(id); }

 protected:
  // Outlives the object's own members, so a media thread still delivering while the object is
  // torn down never reaches a destroyed core.
  ObjectCore core_;
};

}  // namespace kv::media
