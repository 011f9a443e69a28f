#pragma once
// The stream writer: encodes the frames of a source object and sends them to a network
// destination (or a file), with its output format, codecs and their attributes taken from the
// FFmpeg libraries' own muxers, encoders and options.
//
// Configuration string (ConfigGetAll / ConfigSetAll / WriterNameSet): space-separated
// key='value' pairs, for example
//   format='mpegts' protocol='udp://' video::codec='mpeg2video' video::b='2M'
//   audio::codec='libmp3lame' audio::b='128K'
// "format" is the container (muxer name) and "protocol" the scheme it is sent over; keys
// without a section prefix are attributes of the format (muxer and protocol options),
// "video::" and "audio::" keys are the codec and its attributes (encoder options, generic
// codec options such as "b", "g", "ar", and "video_size" for the sent picture size). Inside
// quotes, \' stands for a quote and \\ for a backslash; a value without spaces or quotes may
// be written bare.
//
// The format list (ConfigGetByIndex("format", i)), in this fixed order; every entry has a
// read-only attribute "network" (1 for network formats):
//   0 "RTMP (FLV)"                 flv over rtmp://
//   1 "UDP (MPEG-TS)"              mpegts over udp://
//   2 "RTSP (publish)"             rtsp over rtsp://
//   3 "RTMPS (FLV)"                flv over rtmps:// (RTMP over TLS)
//   4 "RTMPT (FLV)"                flv over rtmpt:// (RTMP tunnelled in HTTP)
//   5 "HTTP (MPEG-TS)"             mpegts over http:// (posts to a server, or serves with listen=1)
//   6 "SRT Caller (MPEG-TS)"       mpegts over srt://, mode caller
//   7 "SRT Listener (MPEG-TS)"     mpegts over srt://, mode listener
//   8 "SRT Rendezvous (MPEG-TS)"   mpegts over srt://, mode rendezvous
//   9 "Apple HLS (playlist)"       hls: a playlist and its segments in a folder (not network)
//  10 "MPEG-TS File"               mpegts into a file (not network)
//  11 "Matroska File"              matroska into a file (not network)
// A mode given in an SRT URL ("?mode=listener") wins over the entry's mode.
//
// States (ObjectStateGet): 0 closed; 1 started, connecting or waiting for a peer; 3
// transmitting; 4 broken (the connection was lost after transmitting); -1 error (the
// destination could not be opened, or the configuration could not be used).
//
// Threads: every call returns without waiting on the network; opening, encoding and sending
// run on the writer's own thread. ObjectClose returns within about two seconds even when the
// peer has stopped reading.
//
// Properties (PropsGet): "stat::frames" frames sent, "stat::dropped" frames dropped because
// the destination could not keep up, "stat::message" the last failure's message (URL
// credentials removed). PropsSet("io_timeout", seconds): a single write that blocks longer
// breaks the connection (default 10).

#include "sdk/MPlatform.h"

#include <memory>
#include <string>


class IMConfig {
 public:
  virtual ~IMConfig() = default;
  // type: "format" (the format list), "format::video" and "format::audio" (the codecs the
  // current format can carry).
  virtual MResult ConfigGetCount(const std::string& type, int& count) = 0;
  virtual MResult ConfigGetByIndex(const std::string& type, int index, std::string& name,
                                   std::string& description) = 0;
  // Selects a format (by list name or by container name) or a codec and gives its attributes.
  // Selecting a format resets the codecs to that format's defaults.
  virtual MResult ConfigSet(const std::string& type, const std::string& value,
                            MAttributesPtr& attributes) = 0;
  virtual MResult ConfigGet(const std::string& type, std::string& value,
                            MAttributesPtr& attributes) = 0;
  // The whole configuration as a string (see above). flags: 1 = only attributes that are set;
  // 0 = also every other attribute with its default value.
  virtual MResult ConfigGetAll(int flags, std::string& config) = 0;
  // Reads a configuration string. Malformed text, an unknown format, codec or attribute, or a
  // value an attribute does not accept fails with a message and changes nothing.
  virtual MResult ConfigSetAll(const std::string& config) = 0;
};

class IMWriter {
 public:
  virtual ~IMWriter() = default;
  // Destination and configuration string. An empty URL stops and closes the writer; an empty
  // configuration keeps the current one. Takes effect at the next ObjectStart.
  virtual MResult WriterNameSet(const std::string& url, const std::string& config) = 0;
  // The destination, with any user and password removed.
  virtual MResult WriterNameGet(std::string& url) = 0;
};

class MWriter : public IMObject, public IMProps, public IMWriter, public IMConfig {};

std::shared_ptr<MWriter> MWriterCreate();
