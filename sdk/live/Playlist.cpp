// The playlist: live items only. Each live item owns a live object; running the playlist runs
// its items, and the playlist passes on the frames of its first item.

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "platform/LogResult.h"
#include "sdk/MPlaylist.h"
#include "sdk/internal/ObjectCore.h"
#include "sdk/live/LiveObject.h"

namespace kv::media {

namespace {

// Ties a live object to the playlist's frame sink on it. Callers may keep an item after it has
// left the playlist; the shared pointer then keeps its live object alive.
class LiveItem final : public IMItem {
 public:
  explicit LiveItem(std::shared_ptr<MLive> live) : live_(std::move(live)) {}
  MResult ItemTypeGet(int& type) override {
    type = eMIT_Live;
    return MResult::Ok();
  }
  MResult ItemLiveGet(std::shared_ptr<MLive>& live) override {
    live = live_;
    return MResult::Ok();
  }
  const std::shared_ptr<MLive>& live() const { return live_; }
  // What FrameSinkAdd returned for this item, needed to take the sink off again. It is set after
  // construction, because the sink itself needs a weak pointer to the finished item.
  uint64_t sinkId = 0;

 private:
  std::shared_ptr<MLive> live_;
};

// Threads: its calls come from any thread (the window's, the streaming form's). mutex_ guards
// the items, the properties, running_ and startedAt_. An item's frames arrive on that live
// object's capture thread: the sink asks under mutex_ whether its item is first and delivers
// after letting it go. Items are closed outside mutex_, since a close joins the capture thread
// whose sink takes it.
class PlaylistObject final : public MPlaylist {
 public:
  PlaylistObject() { core_->setState(eMS_Stopped); }
  // The sinks call isFirst through a bare this, so they have to come off the live objects before
  // the members go.
  ~PlaylistObject() override {
    (void)ObjectClose();
    // Items handed out may outlive the playlist; they stop feeding it.
    for (auto& i : items_) i->live()->FrameSinkRemove(i->sinkId);
  }

  // IMPlaylist
  MResult PlaylistAdd(const std::shared_ptr<IMObject>&, const std::string& path, const std::string& type, int index,
                      std::shared_ptr<IMItem>* added) override {
    // Compares a lower-case copy, so "Live" is accepted as well. The unsigned char parameter
    // matters: tolower is undefined for negative values.
    std::string t = type;
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
    if (t != "live")
      return MResult::Fail("the playlist holds live items only (type \"live\"); \"" + path +
                           "\" is for the file player");
    std::lock_guard lock(mutex_);
    // -1 appends, and so does an index equal to the size: with three items, 3 is accepted and 4
    // refused.
    if (index < -1 || index > static_cast<int>(items_.size()))
      return MResult::Fail("no place " + std::to_string(index) + " in a playlist of " + std::to_string(items_.size()));
    auto item = std::make_shared<LiveItem>(std::make_shared<LiveObject>());
    // The live object stores the sink and the item owns the live object, so a strong pointer to
    // the item would form a cycle and neither would be freed. The weak core likewise keeps a
    // surviving item from holding on to the playlist's core.
    std::weak_ptr<ObjectCore> core = core_;
    std::weak_ptr<LiveItem> self = item;
    item->sinkId = item->live()->FrameSinkAdd([this, core, self](const MFramePtr& frame) {
      auto c = core.lock();
      auto me = self.lock();
      if (c && me && c->state() == eMS_Running && isFirst(me.get())) c->deliver(frame);
    });
    // Inserting at 0 makes the new item the first, so from then on its frames are the ones passed
    // on.
    items_.insert(index == -1 ? items_.end() : items_.begin() + index, item);
    // An item that joins a running playlist starts at once. A failed start is logged only: the
    // item stays in the list and the call still succeeds. While paused or stopped, the item waits
    // for the next FilePlayStart.
    if (core_->state() == eMS_Running) kv::log::ifFailed("playlist", "item start", item->live()->ObjectStart(nullptr));
    if (added) *added = item;
    return MResult::Ok();
  }

  MResult PlaylistRemoveByIndex(int index) override {
    std::shared_ptr<LiveItem> item;
    {
      std::lock_guard lock(mutex_);
      if (index < 0 || index >= static_cast<int>(items_.size()))
        return MResult::Fail("no playlist item number " + std::to_string(index));
      // Keeps the item alive past the erase, so that release can work on it without the lock. If
      // it was the first, the next item's frames are passed on from here.
      item = items_[index];
      items_.erase(items_.begin() + index);
    }
    release(item);
    return MResult::Ok();
  }

  MResult PlaylistRemoveAll() override {
    std::vector<std::shared_ptr<LiveItem>> items;
    {
      std::lock_guard lock(mutex_);
      // Empties the list in one step, so no other thread sees it half cleared while the items are
      // being closed.
      items.swap(items_);
    }
    for (auto& i : items) release(i);
    return MResult::Ok();
  }

  MResult PlaylistGetCount(int& count) override {
    std::lock_guard lock(mutex_);
    count = static_cast<int>(items_.size());
    return MResult::Ok();
  }

  MResult PlaylistGetByIndex(int index, std::shared_ptr<IMItem>& item) override {
    std::lock_guard lock(mutex_);
    if (index < 0 || index >= static_cast<int>(items_.size()))
      return MResult::Fail("no playlist item number " + std::to_string(index));
    item = items_[index];
    return MResult::Ok();
  }

  // IMFile
  MResult FileNameSet(const std::string&, const std::string&) override {
    return MResult::Fail("a playlist has no file of its own: add items with PlaylistAdd");
  }
  MResult FileNameGet(std::string& path) override {
    path.clear();
    return MResult::Ok();
  }
  MResult FileInOutGet(double& in, double& out, double& duration) override {
    in = out = duration = 0;  // live items have no length
    return MResult::Ok();
  }
  MResult FileInOutSet(double, double) override { return MResult::Fail("live items have no in and out points"); }
  MResult FilePosSet(double, double) override { return MResult::Fail("live items cannot be positioned"); }
  MResult FilePosGet(double& pos) override {
    std::lock_guard lock(mutex_);
    // Seconds since the start on a steady clock, so a change of the system time does not move the
    // position. It goes on counting during a pause, as running_ stays true, and reads 0 once
    // stopped.
    pos = running_ ? std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt_).count() : 0.0;
    return MResult::Ok();
  }
  MResult FilePlayStart() override {
    std::vector<std::shared_ptr<LiveItem>> items;
    {
      std::lock_guard lock(mutex_);
      items = items_;
      // Only a start from rest sets the clock: resuming after a pause or starting twice keeps the
      // position counting.
      if (!running_) startedAt_ = std::chrono::steady_clock::now();
      running_ = true;
    }
    // Set before the items start, because the sinks drop frames in any other state and the first
    // pictures would be lost.
    core_->setState(eMS_Running);
    MResult result;
    // One failing item does not keep the others from starting. The first failure is returned, yet
    // the playlist stays in the running state.
    for (auto& i : items) {
      MResult r = i->live()->ObjectStart(nullptr);
      if (r.failed() && result.ok()) result = r;
    }
    return result;
  }
  // The state change alone holds the output, since the sinks deliver only while it is eMS_Running.
  // FilePlayStart resumes.
  MResult FilePlayPause(double) override {
    // Items go on capturing; the playlist holds its last frame.
    core_->setState(eMS_Paused);
    return MResult::Ok();
  }
  MResult FilePlayStop(double) override {
    // Closes the live objects but leaves the items in the list, so FilePlayStart can start the
    // same ones again.
    stopItems();
    core_->setState(eMS_Stopped);
    return MResult::Ok();
  }

  // IMObject
  MResult ObjectStart(const std::shared_ptr<IMObject>&) override { return FilePlayStart(); }
  MResult ObjectClose() override {
    stopItems();
    core_->setState(eMS_Closed);
    return MResult::Ok();
  }
  MResult ObjectStateGet(eMState& state) override {
    state = core_->state();
    return MResult::Ok();
  }
  MResult ObjectNameSet(const std::string& name) override {
    core_->setName(name);
    return MResult::Ok();
  }
  MResult ObjectNameGet(std::string& name) override {
    name = core_->name();
    return MResult::Ok();
  }
  MResult ObjectCallbackSet(const std::shared_ptr<IMCallback>& cb, int cookie) override {
    core_->setCallback(cb, cookie);
    return MResult::Ok();
  }
  MResult ObjectFrameGet(MFramePtr& frame, const std::string&) override { return core_->lastFrame(frame); }
  uint64_t FrameSinkAdd(MFrameSink sink) override { return core_->addSink(std::move(sink)); }
  void FrameSinkRemove(uint64_t id) override { core_->removeSink(id); }

  // IMProps
  MResult PropsSet(const std::string& name, const std::string& value) override {
    if (name.empty()) return MResult::Fail("property name is empty");
    std::lock_guard lock(mutex_);
    props_[name] = value;
    return MResult::Ok();
  }
  MResult PropsGet(const std::string& name, std::string& value) override {
    std::lock_guard lock(mutex_);
    auto it = props_.find(name);
    // A property never set is a failure and leaves value untouched, unlike one set to an empty
    // string.
    if (it == props_.end()) return MResult::Fail("unknown property: " + name);
    value = it->second;
    return MResult::Ok();
  }

 private:
  // Called from capture threads for each frame while running. The empty test comes first because
  // front() on an empty vector is undefined.
  bool isFirst(const LiveItem* item) {
    std::lock_guard lock(mutex_);
    return !items_.empty() && items_.front().get() == item;
  }
  // Shared by stop, close and the destructor, so it can run more than once over the same items.
  // Results of the closes are dropped and the loop goes on to the next item.
  void stopItems() {
    std::vector<std::shared_ptr<LiveItem>> items;
    {
      std::lock_guard lock(mutex_);
      items = items_;
      running_ = false;
    }
    for (auto& i : items) (void)i->live()->ObjectClose();
  }
  // Takes the sink off before closing, so a leaving item no longer feeds the playlist while it
  // shuts down. Call it without mutex_ held.
  static void release(const std::shared_ptr<LiveItem>& item) {
    item->live()->FrameSinkRemove(item->sinkId);
    (void)item->live()->ObjectClose();
  }

  // Shared only so that the sinks can hold it weakly and notice when the playlist is gone.
  std::shared_ptr<ObjectCore> core_ = std::make_shared<ObjectCore>();
  std::mutex mutex_;
  std::vector<std::shared_ptr<LiveItem>> items_;
  std::map<std::string, std::string> props_;
  // True from FilePlayStart until a stop or close, pauses included, so it differs from the core's
  // state while paused.
  bool running_ = false;
  std::chrono::steady_clock::time_point startedAt_;
};

}  // namespace

}  // namespace kv::media

std::shared_ptr<MPlaylist> MPlaylistCreate() { return std::make_shared<kv::media::PlaylistObject>(); }
