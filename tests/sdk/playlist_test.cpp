// The playlist with its one live item, as the input configuration form uses it.

#include <gtest/gtest.h>

#include "sdk/MPlaylist.h"
#include "tests/sdk/live_support.h"
#include "tests/support/TestSupport.h"

// The device handed out by the item is cast back to MLive, so starting and closing the playlist
// can be checked on the very object that makes the pictures.
TEST(Playlist, HoldsALiveItemWhoseDeviceIsALiveObjectAndRunsIt) {
  auto playlist = MPlaylistCreate();
  ASSERT_TRUE(playlist->PlaylistRemoveAll().ok());
  ASSERT_TRUE(playlist->PlaylistAdd(nullptr, "", "live", -1).ok());
  int count = 0;
  ASSERT_TRUE(playlist->PlaylistGetCount(count).ok());
  ASSERT_EQ(count, 1);
  std::shared_ptr<IMItem> item;
  ASSERT_TRUE(playlist->PlaylistGetByIndex(0, item).ok());
  int type = -1;
  ASSERT_TRUE(item->ItemTypeGet(type).ok());
  EXPECT_EQ(type, eMIT_Live);
  std::shared_ptr<IMDevice> device = item->ItemDevice();
  ASSERT_TRUE(device);
  int videos = 0;
  ASSERT_TRUE(device->DeviceGetCount("video", videos).ok());
  EXPECT_GE(videos, 1);
  auto live = std::dynamic_pointer_cast<MLive>(device);
  ASSERT_TRUE(live);

  // Both sinks are added before FilePlayStart, so the counts cover the run from its first picture.
  // They are kept apart to show that pictures leave the item and also pass through the playlist.
  kv::test::FrameCollector itemFrames, playlistFrames;
  live->FrameSinkAdd(itemFrames.sink());
  playlist->FrameSinkAdd(playlistFrames.sink());
  ASSERT_TRUE(playlist->FilePlayStart().ok());
  eMState state;
  live->ObjectStateGet(state);
  EXPECT_EQ(state, eMS_Running);
  ASSERT_TRUE(kv::test::waitUntil([&] { return itemFrames.total() >= 3 && playlistFrames.total() >= 3; }, 10000));
  MFramePtr last;
  EXPECT_TRUE(playlist->ObjectFrameGet(last, "").ok());

  // Closing the playlist must close the live object too: nothing here closes it directly.
  ASSERT_TRUE(playlist->ObjectClose().ok());
  live->ObjectStateGet(state);
  EXPECT_EQ(state, eMS_Closed);
}

TEST(Playlist, RefusesWhatItCannotHold) {
  auto playlist = MPlaylistCreate();
  EXPECT_TRUE(playlist->PlaylistAdd(nullptr, "/tmp/clip.ts", "", -1).failed());
  EXPECT_TRUE(playlist->PlaylistAdd(nullptr, "", "live", 5).failed());
  EXPECT_TRUE(playlist->FileNameSet("/tmp/clip.ts", "").failed());
  std::shared_ptr<IMItem> item;
  // The list is still empty, so index 0 fails, which also shows that the refused calls above left
  // no item behind.
  EXPECT_TRUE(playlist->PlaylistGetByIndex(0, item).failed());
  // The upper-case spelling is accepted like "live", and the optional last argument hands back the
  // new item.
  ASSERT_TRUE(playlist->PlaylistAdd(nullptr, "", "LIVE", -1, &item).ok());
  ASSERT_TRUE(item);
  ASSERT_TRUE(playlist->PlaylistAdd(nullptr, "", "live", 0).ok());
  int count = 0;
  playlist->PlaylistGetCount(count);
  EXPECT_EQ(count, 2);
  ASSERT_TRUE(playlist->PlaylistRemoveByIndex(1).ok());
  // Two items became one, so index 1, valid a line ago, is now out of range.
  EXPECT_TRUE(playlist->PlaylistRemoveByIndex(1).failed());
  ASSERT_TRUE(playlist->PlaylistRemoveAll().ok());
  playlist->PlaylistGetCount(count);
  EXPECT_EQ(count, 0);
}
