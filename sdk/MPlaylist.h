#pragma once
// The playlist object: holds items and runs them. The input configuration form uses it with
// one live item, to keep a live object running while the form is open.

#include <memory>
#include <string>

#include "sdk/MPlatform.h"

// Item types of ItemTypeGet.
enum eMItemType : int { eMIT_File = 0, eMIT_Live = 1 };

class IMItem {
 public:
  virtual ~IMItem() = default;
  virtual MResult ItemTypeGet(int& type) = 0;
  // The live object of a live item (null with a failure for other items); it is the item's
  // IMDevice, IMObject, IMProps, IMFormat and so on.
  virtual MResult ItemLiveGet(std::shared_ptr<MLive>& live) = 0;
  std::shared_ptr<IMDevice> ItemDevice() {
    std::shared_ptr<MLive> live;
    return ItemLiveGet(live).ok() ? std::shared_ptr<IMDevice>(live) : nullptr;
  }
};

class IMPlaylist {
 public:
  virtual ~IMPlaylist() = default;
  // source: an object to add as an item (unused: null); path: a file, or empty for a live
  // item; type: "live" for a live item; index: where to insert, -1 at the end. The added item
  // comes back in `item` when given.
  virtual MResult PlaylistAdd(const std::shared_ptr<IMObject>& source, const std::string& path,
                              const std::string& type, int index,
                              std::shared_ptr<IMItem>* item = nullptr) = 0;
  virtual MResult PlaylistRemoveByIndex(int index) = 0;
  virtual MResult PlaylistRemoveAll() = 0;
  virtual MResult PlaylistGetCount(int& count) = 0;
  virtual MResult PlaylistGetByIndex(int index, std::shared_ptr<IMItem>& item) = 0;
};

class MPlaylist : public IMObject, public IMPlaylist, public IMFile, public IMProps {};

std::shared_ptr<MPlaylist> MPlaylistCreate();
