#pragma once
// The stored values that the window, the setup dialog and the update notice read, each with the
// default its reader passes, in one place. A value whose readers pass different defaults has one
// entry per reader (the setup dialog's own are marked "InSetup"). Values read with a default that
// is computed at run time (the storage folders, an instance's monitor) carry an empty default
// here and are read with the computed one.

namespace kv::config {

struct StoredKey {
  const char* name;      // the stored value's name, as the store and earlier versions know it
  const char* fallback;  // what a read returns when the value is missing
};

// ---- This instance's key: identity and storage
inline constexpr StoredKey kStorageRoot{"storage_raiz", ""};
inline constexpr StoredKey kStorage{"storage", ""};
inline constexpr StoredKey kConfigured{"instancia_configurada", ""};
inline constexpr StoredKey kClearStorage{"clear_storage", "0"};
inline constexpr StoredKey kMonitorIndex{"monitor_index", ""};
inline constexpr StoredKey kAutoLoadInSetup{"auto_load", "true"};

// ---- Delay engine, formats, devices, preview, lock
inline constexpr StoredKey kMaxDelay{"delay_maximo", "14400"};
inline constexpr StoredKey kDelayQuality{"delay_quality", "100"};
inline constexpr StoredKey kDelayQualityInSetup{"delay_quality", "80"};
inline constexpr StoredKey kDefaultDelay{"delay_default", "5"};
// Dump and rebuild: how much a DUMP takes off the air (seconds), how fast the output earns a
// lost delay back (percent slower than real time, 0 to 20; 0 never rebuilds), and whether the
// automatic play goes to air at once and builds the delay up ("1") instead of counting it down.
inline constexpr StoredKey kDumpSeconds{"dump_seconds", "5"};
inline constexpr StoredKey kRebuildPercent{"rebuild_percent", "5"};
inline constexpr StoredKey kBuildOnStart{"build_on_start", "0"};
inline constexpr StoredKey kVideoFormatOut{"video_format_out", ""};
inline constexpr StoredKey kVideoFormatOutInSetup{"video_format_out", "15"};
inline constexpr StoredKey kAudioFormatOut{"audio_format_out", ""};
inline constexpr StoredKey kAudioFormatOutInSetup{"audio_format_out", "8"};
inline constexpr StoredKey kVideoFormatIn{"video_format_in", "0"};
inline constexpr StoredKey kAudioFormatIn{"audio_format_in", ""};
inline constexpr StoredKey kInputDevice{"interface_decklink_input", ""};
inline constexpr StoredKey kOutputDevice{"interface_decklink", ""};
inline constexpr StoredKey kOutputOn{"saida_decklink", "false"};
inline constexpr StoredKey kExcludedDevice{"dispositivo", "0"};
inline constexpr StoredKey kDeviceFile{"Kestrava_Device", ""};
inline constexpr StoredKey kAspectIn{"ARRec", "false"};
// Written as "ARPlay"; the window has always read it under this spelling (names compare
// without regard to case, so both are the same value).
inline constexpr StoredKey kAspectOut{"ARPLAY", "false"};
inline constexpr StoredKey kDeinterlaceIn{"Deinterlace_REC", "false"};
inline constexpr StoredKey kPreviewAudioIn{"PreviewAudioIngest", "0"};
inline constexpr StoredKey kLock{"lock", "false"};
inline constexpr StoredKey kLockInSetup{"lock", "0"};
inline constexpr StoredKey kLockPassword{"senha_lock", ""};
inline constexpr StoredKey kAudioMap{"AudioMap", "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15"};
inline constexpr StoredKey kAutoStream{"AutoTX1", "0"};
// "0" for a station that only streams: the window's two previews are left off, so nothing is
// converted or painted for them.
inline constexpr StoredKey kPreviewsEnabled{"previews_enabled", "1"};

// ---- Input source (also read and written by the input form)
inline constexpr StoredKey kInputSource{"input_source", "0"};
inline constexpr StoredKey kInputUrl{"input_url", ""};
inline constexpr StoredKey kInputSrt{"input_srt", ""};
inline constexpr StoredKey kInputSrtPort{"input_srt_port", ""};
inline constexpr StoredKey kSrtMode{"srt_mode", "0"};

// ---- Remote API (setup dialog)
inline constexpr StoredKey kApiEnabled{"api_habilitada", "0"};
inline constexpr StoredKey kApiAddress{"api_endereco", "127.0.0.1"};
inline constexpr StoredKey kApiPort{"api_porta", ""};
inline constexpr StoredKey kApiCertificate{"api_tls_cert", ""};
inline constexpr StoredKey kApiKey{"api_tls_key", ""};
inline constexpr StoredKey kApiPlainHttp{"api_allow_plain_http", "0"};

// ---- File input
inline constexpr StoredKey kSkipMode{"skip_mode", "0"};
inline constexpr StoredKey kPreviewSpan{"intervalo", ""};  // stored for reference, never read

// ---- The product key (shared by all instances)
inline constexpr StoredKey kDefaultView{"visualizacao_padrao", "monitor"};
inline constexpr StoredKey kGridActive{"grade_ativa", "0"};
inline constexpr StoredKey kGridMonitor{"grade_monitor", "0"};
inline constexpr StoredKey kCheckUpdates{"verifica_atualizacao", "1"};
inline constexpr StoredKey kUpdateVersion{"atualizacao_versao", ""};
inline constexpr StoredKey kUpdateProduct{"atualizacao_produto", ""};
inline constexpr StoredKey kUpdateNotes{"atualizacao_notas", ""};
inline constexpr StoredKey kUpdateOtherYear{"atualizacao_outro_ano", "0"};
inline constexpr StoredKey kUpdateAnnounced{"atualizacao_avisada", ""};

}  // namespace kv::config
