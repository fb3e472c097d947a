/*
 * Describes the commands the front end may call as constant data: a row per command with its name,
 * mode, arguments and what it takes. Rows refer to argument arrays defined above them, and those
 * arrays carry the list bounds and path texts that the decoder in command_args.cpp applies. A
 * request's name is looked up to get its row, and that row's address then serves as its identity,
 * from which its index is worked out. The order of arguments in an array matters, because it
 * decides which of several faults is reported.
 */
#include "app/command/command_table.h"

#include "app/command/command_errors.h"

namespace kld::app {
namespace {

// The list bounds: nothing past them is kept while a list is read.
constexpr std::size_t SELECTION_IDS = 500;       // a projection
// Together with the byte bound below it limits a folder path to 128 * 4096 = 524288 bytes of
// names.
constexpr std::size_t FOLDER_NAMES = 128;        // a folder path
// A count alone would not bound a list's size, since one name could be of any length.
constexpr std::size_t FOLDER_NAME_BYTES = 4096;  // one name in it
// With FOLDER_NAME_BYTES per name, the children of a summary come to at most 100 * 4096 = 409600
// bytes.
constexpr std::size_t SUMMARY_CHILDREN = 100;    // the children of a summary
// PHOTO_BATCH_SIZE in command_errors.h spells this number out; keep the two equal.
constexpr std::size_t PHOTO_BATCH = 16;
// RAW_BATCH_SIZE in command_errors.h spells this number out; keep the two equal.
constexpr std::size_t RAW_BATCH = 128;
// More different format texts than the scan knows (signature ids and their
// group names): the first unknown one is always among them.
constexpr std::size_t SCAN_FORMATS = 64;

// The texts a path that can name no file is refused with: each command's own
// for a path it cannot use.
constexpr std::string_view RAW_IMAGE_PATH = "Select a non-empty RAW image (.img, .raw, .dd, .bin)";
constexpr std::string_view DISK_IMAGE_PATH = "Unsupported disk image type";
// Shared by the split, VHD, VHDX, VMDK and EWF openers and by the two acquisition commands that
// take a path, so rewording it changes the reply of seven commands.
constexpr std::string_view BACKING_PATH = "Unsafe split RAW path component";
// Used by open_acquisition_image for its path and by save_session for its optional folder.
constexpr std::string_view OUTPUT_FOLDER_PATH = "Output folder is unavailable";
// Used for the destination of check_destination, recover_files and recover_salvaged.
constexpr std::string_view DESTINATION_PATH = "Select an existing destination folder";
constexpr std::string_view SESSION_FILE_PATH = "Select a regular session cache file";
constexpr std::string_view CACHE_FOLDER_PATH = "Select an existing folder";
constexpr std::string_view DELETED_SESSION_PATH = "Only saved session files can be deleted";
// Used for the folder of both save_ext_review_session and recover_ext_review_file.
constexpr std::string_view EXT_DESTINATION_PATH = "Invalid EXT destination";
constexpr std::string_view EXT_SESSION_PATH = "Invalid EXT session reconnect request";

// A path argument whose text holds U+0000 is answered with `unusable` alone, without the "invalid
// args" wording that other failures get. The fields are set by position: key, kind, list bounds,
// refusal text.
constexpr ArgSpec text_path(std::string_view key, std::string_view unusable) {
  return {key, ArgKind::Text, {}, unusable};
}
// As text_path, but null or a missing key is accepted, and then the refusal text plays no part.
constexpr ArgSpec opt_text_path(std::string_view key, std::string_view unusable) {
  return {key, ArgKind::OptText, {}, unusable};
}
// At most `max` texts, each at most `max_bytes` bytes (0: any length).
constexpr ArgSpec bounded_list(std::string_view key, std::size_t max, std::size_t max_bytes = 0) {
  // The bounds do not refuse a request by themselves here: they are handed to the list reader, and
  // the command answers a list that went past them.
  return {key, ArgKind::TextList, {max, max_bytes, false}, {}};
}

// The argument arrays are namespace constants because the rows below refer to them; they have to
// live as long as the table.
constexpr ArgSpec OPEN_DISK_IMAGE_ARGS[] = {text_path("path", DISK_IMAGE_PATH)};
constexpr ArgSpec OPEN_IMAGE_ARGS[] = {text_path("path", RAW_IMAGE_PATH)};
constexpr ArgSpec OPEN_ACQUISITION_IMAGE_ARGS[] = {text_path("path", OUTPUT_FOLDER_PATH)};
// "count" is range-checked while decoding, so 65536 is refused before the command runs.
// "expectedSize" travels as text, and decoding checks only that it is a string, not that it holds
// a number.
constexpr ArgSpec OPEN_SPLIT_IMAGE_ARGS[] = {
    text_path("path", BACKING_PATH), {"count", ArgKind::U16}, {"expectedSize", ArgKind::OptText}};
constexpr ArgSpec OPEN_VHD_IMAGE_ARGS[] = {text_path("path", BACKING_PATH)};
constexpr ArgSpec OPEN_VHDX_IMAGE_ARGS[] = {text_path("path", BACKING_PATH)};
constexpr ArgSpec OPEN_VMDK_IMAGE_ARGS[] = {text_path("path", BACKING_PATH)};
constexpr ArgSpec OPEN_EWF_IMAGE_ARGS[] = {text_path("path", BACKING_PATH)};
// Only "sourceId" and "mode" are required; the other five may be missing or null. An empty object
// is therefore refused for "sourceId", the first required key in the row.
constexpr ArgSpec START_SCAN_ARGS[] = {{"sourceId", ArgKind::Text},
                                       {"mode", ArgKind::Text},
                                       {"formats", ArgKind::OptTextList, {SCAN_FORMATS, 0, true}},
                                       {"profile", ArgKind::OptText},
                                       {"continueSession", ArgKind::OptU64},
                                       {"resumeCoverage", ArgKind::OptBool},
                                       {"usnJournal", ArgKind::OptBool}};
// Size and U64 are decoded the same way and both are read with number(); decoding sets no upper
// limit on "limit" beyond u64.
constexpr ArgSpec LIST_CANDIDATES_ARGS[] = {
    {"session", ArgKind::U64}, {"start", ArgKind::Size}, {"limit", ArgKind::Size}};
constexpr ArgSpec LIST_CANDIDATE_UPDATES_ARGS[] = {{"session", ArgKind::U64},
                                                   {"since", ArgKind::U64}};
// Has the same keys and kinds as list_candidates, in the same order.
constexpr ArgSpec LIVE_CANDIDATE_PAGE_ARGS[] = {
    {"session", ArgKind::U64}, {"start", ArgKind::Size}, {"limit", ArgKind::Size}};
// Both leading arguments are records: the command asks for them with record<T>() under the type
// that belongs to the kind, and any other type aborts.
constexpr ArgSpec QUERY_CANDIDATE_PAGE_ARGS[] = {{"expected", ArgKind::QueryStamp},
                                                 {"query", ArgKind::CandidateQuery},
                                                 {"start", ArgKind::Size},
                                                 {"limit", ArgKind::Size}};
constexpr ArgSpec QUERY_CANDIDATE_SELECTION_ARGS[] = {
    {"ticket", ArgKind::QueryTicket}, {"start", ArgKind::Size}, {"limit", ArgKind::Size}};
// "parent" is bounded both in the number of names and in the bytes of each. query_branch_selection
// takes the same four arguments.
constexpr ArgSpec QUERY_FOLDER_PAGE_ARGS[] = {
    {"expected", ArgKind::QueryStamp},
    bounded_list("parent", FOLDER_NAMES, FOLDER_NAME_BYTES),
    {"start", ArgKind::Size},
    {"limit", ArgKind::Size}};
constexpr ArgSpec QUERY_BRANCH_SELECTION_ARGS[] = {
    {"expected", ArgKind::QueryStamp},
    bounded_list("parent", FOLDER_NAMES, FOLDER_NAME_BYTES),
    {"start", ArgKind::Size},
    {"limit", ArgKind::Size}};
// "expected" is a QueryStamp here but a SelectionToken in the paged selection rows that follow.
// Code moved from one command to another must change the record type with it, or record() aborts.
constexpr ArgSpec RESET_PAGED_SELECTION_ARGS[] = {{"expected", ArgKind::QueryStamp}};
constexpr ArgSpec PAGED_SELECTION_PAGE_ARGS[] = {{"expected", ArgKind::SelectionToken},
                                                 bounded_list("ids", SELECTION_IDS)};
// Carries both records: the token of the selection under "expected" and a query stamp under
// "current".
constexpr ArgSpec REFRESH_PAGED_SELECTION_ARGS[] = {{"expected", ArgKind::SelectionToken},
                                                    {"current", ArgKind::QueryStamp},
                                                    bounded_list("ids", SELECTION_IDS)};
// "parent" and "children" have different count limits, 128 and 100, but share the limit of 4096
// bytes per name.
constexpr ArgSpec PAGED_SELECTION_SUMMARY_ARGS[] = {
    {"expected", ArgKind::SelectionToken},
    {"ticket", ArgKind::QueryTicket},
    bounded_list("parent", FOLDER_NAMES, FOLDER_NAME_BYTES),
    bounded_list("children", SUMMARY_CHILDREN, FOLDER_NAME_BYTES)};
// "ids" is required whatever "scope" holds, so a caller with no ids to name must still send the
// key.
constexpr ArgSpec UPDATE_PAGED_SELECTION_ARGS[] = {{"expected", ArgKind::SelectionToken},
                                                   {"scope", ArgKind::SelectionScope},
                                                   {"check", ArgKind::Bool},
                                                   bounded_list("ids", SELECTION_IDS)};
// "request" is optional here but required by thumbnail_candidate, so it is read with opt_text()
// for this command; text() would abort when it is absent.
constexpr ArgSpec PREVIEW_CANDIDATE_ARGS[] = {
    {"session", ArgKind::U64},         {"id", ArgKind::Text},
    {"binary", ArgKind::Bool},         {"salvage", ArgKind::OptBool},
    {"cacheOnly", ArgKind::OptBool},   {"request", ArgKind::OptText},
    {"publishPhoto", ArgKind::OptBool}};
// Of the seven arguments only "publishPhoto" may be left out. "policy" is plain text to the
// decoder, so an unknown policy word gets past this row.
constexpr ArgSpec THUMBNAIL_CANDIDATE_ARGS[] = {
    {"session", ArgKind::U64},         {"id", ArgKind::Text},      {"pixels", ArgKind::U32},
    {"policy", ArgKind::Text},         {"cacheMb", ArgKind::Size}, {"request", ArgKind::Text},
    {"publishPhoto", ArgKind::OptBool}};
// Takes the same "session" and "request" keys that thumbnail_candidate requires, with the same
// kinds.
constexpr ArgSpec CANCEL_THUMBNAIL_ARGS[] = {{"session", ArgKind::U64}, {"request", ArgKind::Text}};
constexpr ArgSpec INSPECT_CANDIDATE_ARGS[] = {{"session", ArgKind::U64}, {"id", ArgKind::Text}};
constexpr ArgSpec COMPARE_CANDIDATES_ARGS[] = {
    {"session", ArgKind::U64}, {"first", ArgKind::Text}, {"second", ArgKind::Text}};
// No id past the 16th is kept while reading, however long the list sent is. "expected" may be
// absent, in which case record() returns null and the command has to check for it.
constexpr ArgSpec EXTRACT_PHOTO_BATCH_ARGS[] = {{"session", ArgKind::U64},
                                                bounded_list("ids", PHOTO_BATCH),
                                                {"force", ArgKind::Bool},
                                                {"expected", ArgKind::OptQueryStamp}};
// Has the same shape as the photo batch but without "force", and with room for 128 ids.
constexpr ArgSpec VALIDATE_RAW_FILES_ARGS[] = {{"session", ArgKind::U64},
                                               bounded_list("ids", RAW_BATCH),
                                               {"expected", ArgKind::OptQueryStamp}};
constexpr ArgSpec CHECK_DESTINATION_ARGS[] = {{"session", ArgKind::U64},
                                              text_path("destination", DESTINATION_PATH)};
// The first five arguments are required and the last six optional. "ids" has to be present even
// when a "selectionToken" is sent. The row cannot express that some optional arguments belong
// together, so such combinations are left to the command.
constexpr ArgSpec RECOVER_FILES_ARGS[] = {{"session", ArgKind::U64},
                                          bounded_list("ids", MAX_RECOVERY_IDS),
                                          text_path("destination", DESTINATION_PATH),
                                          {"preserve", ArgKind::Bool},
                                          {"allowSameDisk", ArgKind::Bool},
                                          {"mode", ArgKind::OptText},
                                          {"policy", ArgKind::OptText},
                                          {"request", ArgKind::OptText},
                                          {"selectionStamp", ArgKind::OptQueryStamp},
                                          {"selectionToken", ArgKind::OptSelectionToken},
                                          {"selectionCount", ArgKind::OptU64}};
// Takes a single "id" where recover_files takes a list, and none of the selection arguments.
constexpr ArgSpec RECOVER_SALVAGED_ARGS[] = {{"session", ArgKind::U64},
                                             {"id", ArgKind::Text},
                                             text_path("destination", DESTINATION_PATH),
                                             {"preserve", ArgKind::Bool},
                                             {"allowSameDisk", ArgKind::Bool},
                                             {"policy", ArgKind::OptText}};
// An empty object is enough, since "folder" is optional. The request must still send an object,
// because the row is not empty and its JSON is read.
constexpr ArgSpec SAVE_SESSION_ARGS[] = {opt_text_path("folder", OUTPUT_FOLDER_PATH)};
constexpr ArgSpec OPEN_SESSION_ARGS[] = {text_path("path", SESSION_FILE_PATH)};
// "autosave" is required, so the folder cannot be set without also stating the flag.
constexpr ArgSpec SET_CACHE_SETTINGS_ARGS[] = {opt_text_path("folder", CACHE_FOLDER_PATH),
                                               {"autosave", ArgKind::Bool}};
constexpr ArgSpec DELETE_SAVED_SESSION_ARGS[] = {text_path("path", DELETED_SESSION_PATH)};
constexpr ArgSpec SESSION_CACHE_PATH_ARGS[] = {{"session", ArgKind::U64}};
constexpr ArgSpec OPEN_SESSION_CACHE_LOCATION_ARGS[] = {{"session", ArgKind::U64}};
// "session" is text here, unlike the u64 it is in the candidate and recovery rows; reading it with
// number() aborts.
constexpr ArgSpec READ_STORAGE_HEALTH_ARGS[] = {{"sourceId", ArgKind::Text},
                                                {"inventoryRevision", ArgKind::Text},
                                                {"session", ArgKind::Text},
                                                {"request", ArgKind::Text}};
// An absent "partition" and partition 0 stay distinct: opt_number() gives nullopt for the first
// and 0 for the second.
constexpr ArgSpec READ_EXT_EVIDENCE_ARGS[] = {
    {"sourceId", ArgKind::Text}, {"partition", ArgKind::OptU32}, {"request", ArgKind::Text}};
constexpr ArgSpec INSPECT_EXT_PREVIEW_ADMISSION_ARGS[] = {
    {"sourceId", ArgKind::Text},
    {"reviewId", ArgKind::Text},
    {"selection", ArgKind::ExtPreviewSelection},
    {"request", ArgKind::Text}};
// "query" is an ExtPreviewRequest here and an ExtRecoverRequest in recover_ext_review_file, so the
// two commands ask record() for different types under the same key.
constexpr ArgSpec READ_EXT_PREVIEW_RANGE_ARGS[] = {{"sourceId", ArgKind::Text},
                                                   {"reviewId", ArgKind::Text},
                                                   {"query", ArgKind::ExtPreviewRequest},
                                                   {"request", ArgKind::Text}};
constexpr ArgSpec SAVE_EXT_REVIEW_SESSION_ARGS[] = {{"sourceId", ArgKind::Text},
                                                    {"reviewId", ArgKind::Text},
                                                    {"evidenceDigest", ArgKind::Text},
                                                    text_path("folder", EXT_DESTINATION_PATH),
                                                    {"request", ArgKind::Text}};
// A restore names a "path" to read, while saving names a "folder", and each has its own refusal
// text for a path that can name no file.
constexpr ArgSpec RESTORE_EXT_REVIEW_SESSION_ARGS[] = {
    {"sourceId", ArgKind::Text}, text_path("path", EXT_SESSION_PATH), {"request", ArgKind::Text}};
constexpr ArgSpec RECOVER_EXT_REVIEW_FILE_ARGS[] = {{"sourceId", ArgKind::Text},
                                                    {"reviewId", ArgKind::Text},
                                                    {"query", ArgKind::ExtRecoverRequest},
                                                    text_path("folder", EXT_DESTINATION_PATH),
                                                    {"request", ArgKind::Text}};
constexpr ArgSpec START_RECONSTRUCTION_ARGS[] = {
    {"session", ArgKind::U64}, {"id", ArgKind::Text}, {"request", ArgKind::Text}};
constexpr ArgSpec PREVIEW_RECONSTRUCTION_ARGS[] = {{"session", ArgKind::U64},
                                                   {"token", ArgKind::Text},
                                                   {"id", ArgKind::Text},
                                                   {"request", ArgKind::Text}};
// "left" and "right" are told apart by key alone; swapping them in the request swaps the sides
// without any error from decoding.
constexpr ArgSpec COMPARE_RECONSTRUCTION_ARGS[] = {{"session", ArgKind::U64},
                                                   {"token", ArgKind::Text},
                                                   {"left", ArgKind::Text},
                                                   {"right", ArgKind::Text},
                                                   {"request", ArgKind::Text}};
// "start" is required and "end" is not, and both are text, so their numeric form is not checked by
// the decoder. "sector" is checked to fit u32.
constexpr ArgSpec FIND_LOST_PARTITIONS_ARGS[] = {{"sourceId", ArgKind::Text},
                                                 {"sector", ArgKind::U32},
                                                 {"depth", ArgKind::Text},
                                                 {"start", ArgKind::Text},
                                                 {"end", ArgKind::OptText}};
// Both flags must be sent explicitly; a request that leaves one out is refused, not taken as
// false.
constexpr ArgSpec SELECT_LOST_PARTITION_ARGS[] = {{"ticket", ArgKind::Text},
                                                  {"index", ArgKind::Size},
                                                  {"acknowledgeConflict", ArgKind::Bool},
                                                  {"includeLive", ArgKind::Bool}};
constexpr ArgSpec CHECK_ACQUISITION_DESTINATION_ARGS[] = {
    {"sourceId", ArgKind::Text}, text_path("path", BACKING_PATH), {"resume", ArgKind::Bool}};
// Repeats the arguments of check_acquisition_destination in the same order and adds "retry".
constexpr ArgSpec START_ACQUISITION_ARGS[] = {{"sourceId", ArgKind::Text},
                                              text_path("path", BACKING_PATH),
                                              {"resume", ArgKind::Bool},
                                              {"retry", ArgKind::Bool}};
// Decoding accepts any string for "action"; the table holds no list of the allowed words.
constexpr ArgSpec CONTROL_ACQUISITION_ARGS[] = {{"ticket", ArgKind::Text},
                                                {"action", ArgKind::Text}};
constexpr ArgSpec ACQUISITION_STATUS_ARGS[] = {{"ticket", ArgKind::Text}};
// "inventoryRevision" may be absent here, while read_storage_health requires it.
constexpr ArgSpec STORAGE_HEALTH_CONTEXT_ARGS[] = {{"sourceId", ArgKind::Text},
                                                   {"inventoryRevision", ArgKind::OptText}};
constexpr ArgSpec CANCEL_STORAGE_HEALTH_ARGS[] = {{"request", ArgKind::Text}};
constexpr ArgSpec CANCEL_EXT_EVIDENCE_ARGS[] = {{"request", ArgKind::Text}};
constexpr ArgSpec DISCARD_EXT_EVIDENCE_ARGS[] = {{"reviewId", ArgKind::Text}};
constexpr ArgSpec CANCEL_RECONSTRUCTION_ARGS[] = {{"session", ArgKind::U64},
                                                  {"request", ArgKind::Text}};
constexpr ArgSpec DISCARD_RECONSTRUCTION_ARGS[] = {{"session", ArgKind::U64},
                                                   {"token", ArgKind::Text}};
constexpr ArgSpec RECONSTRUCTION_CANDIDATE_AVAILABLE_ARGS[] = {{"session", ArgKind::U64},
                                                               {"id", ArgKind::Text}};
constexpr ArgSpec DISCARD_PARTITION_REPORT_ARGS[] = {{"ticket", ArgKind::Text}};
constexpr ArgSpec OPEN_PROJECT_LINK_ARGS[] = {{"kind", ArgKind::Text}};
// "enabled" can be sent alone; a missing or null "language" reaches the command as nullopt.
constexpr ArgSpec SET_COMPLETION_NOTIFICATIONS_ARGS[] = {{"enabled", ArgKind::Bool},
                                                         {"language", ArgKind::OptText}};

// Fields are positional, so a value put in the wrong place can compile unnoticed. The Async rows
// come first and the Sync rows start at start_acquisition. A row's position is the index
// command_index returns, so inserting a row shifts the index of those after it. The rows whose
// last field is true take neither arguments nor anything from the application.
constexpr CommandSpec COMMANDS[] = {
    {"list_sources", CommandMode::Async, {}, TAKES_STATE, false},
    {"open_disk_image", CommandMode::Async, OPEN_DISK_IMAGE_ARGS, TAKES_STATE, false},
    {"open_image", CommandMode::Async, OPEN_IMAGE_ARGS, TAKES_STATE, false},
    {"open_acquisition_image", CommandMode::Async, OPEN_ACQUISITION_IMAGE_ARGS, TAKES_STATE, false},
    {"open_split_image", CommandMode::Async, OPEN_SPLIT_IMAGE_ARGS, TAKES_STATE, false},
    {"open_vhd_image", CommandMode::Async, OPEN_VHD_IMAGE_ARGS, TAKES_STATE, false},
    {"open_vhdx_image", CommandMode::Async, OPEN_VHDX_IMAGE_ARGS, TAKES_STATE, false},
    {"open_vmdk_image", CommandMode::Async, OPEN_VMDK_IMAGE_ARGS, TAKES_STATE, false},
    {"open_ewf_image", CommandMode::Async, OPEN_EWF_IMAGE_ARGS, TAKES_STATE, false},
    {"start_scan", CommandMode::Async, START_SCAN_ARGS,
     static_cast<std::uint8_t>(TAKES_STATE | TAKES_HANDLE), false},
    {"get_scan_state", CommandMode::Async, {}, TAKES_STATE, false},
    {"pause_scan", CommandMode::Async, {}, TAKES_STATE, false},
    {"resume_scan", CommandMode::Async, {}, TAKES_STATE, false},
    {"cancel_scan", CommandMode::Async, {}, TAKES_STATE, false},
    {"list_candidates", CommandMode::Async, LIST_CANDIDATES_ARGS, TAKES_STATE, false},
    {"list_candidate_updates", CommandMode::Async, LIST_CANDIDATE_UPDATES_ARGS, TAKES_STATE, false},
    {"live_candidate_page", CommandMode::Async, LIVE_CANDIDATE_PAGE_ARGS, TAKES_STATE, false},
    {"query_candidate_page", CommandMode::Async, QUERY_CANDIDATE_PAGE_ARGS, TAKES_STATE, false},
    {"query_candidate_selection", CommandMode::Async, QUERY_CANDIDATE_SELECTION_ARGS, TAKES_STATE,
     false},
    {"query_folder_page", CommandMode::Async, QUERY_FOLDER_PAGE_ARGS, TAKES_STATE, false},
    {"query_branch_selection", CommandMode::Async, QUERY_BRANCH_SELECTION_ARGS, TAKES_STATE, false},
    {"reset_paged_selection", CommandMode::Async, RESET_PAGED_SELECTION_ARGS, TAKES_STATE, false},
    {"paged_selection_page", CommandMode::Async, PAGED_SELECTION_PAGE_ARGS, TAKES_STATE, false},
    {"refresh_paged_selection", CommandMode::Async, REFRESH_PAGED_SELECTION_ARGS, TAKES_STATE,
     false},
    {"paged_selection_summary", CommandMode::Async, PAGED_SELECTION_SUMMARY_ARGS, TAKES_STATE,
     false},
    {"update_paged_selection", CommandMode::Async, UPDATE_PAGED_SELECTION_ARGS, TAKES_STATE, false},
    {"preview_candidate", CommandMode::Async, PREVIEW_CANDIDATE_ARGS, TAKES_STATE, false},
    {"thumbnail_candidate", CommandMode::Async, THUMBNAIL_CANDIDATE_ARGS, TAKES_STATE, false},
    {"cancel_thumbnail", CommandMode::Async, CANCEL_THUMBNAIL_ARGS, TAKES_STATE, false},
    {"inspect_candidate", CommandMode::Async, INSPECT_CANDIDATE_ARGS, TAKES_STATE, false},
    {"compare_candidates", CommandMode::Async, COMPARE_CANDIDATES_ARGS, TAKES_STATE, false},
    {"extract_photo_batch", CommandMode::Async, EXTRACT_PHOTO_BATCH_ARGS, TAKES_STATE, false},
    {"validate_raw_files", CommandMode::Async, VALIDATE_RAW_FILES_ARGS, TAKES_STATE, false},
    {"check_destination", CommandMode::Async, CHECK_DESTINATION_ARGS, TAKES_STATE, false},
    {"recover_files", CommandMode::Async, RECOVER_FILES_ARGS,
     static_cast<std::uint8_t>(TAKES_HANDLE | TAKES_STATE), false},
    {"recover_salvaged", CommandMode::Async, RECOVER_SALVAGED_ARGS,
     static_cast<std::uint8_t>(TAKES_HANDLE | TAKES_STATE), false},
    {"save_session", CommandMode::Async, SAVE_SESSION_ARGS, TAKES_STATE, false},
    {"open_session", CommandMode::Async, OPEN_SESSION_ARGS, TAKES_STATE, false},
    {"cache_settings", CommandMode::Async, {}, TAKES_STATE, false},
    {"set_cache_settings", CommandMode::Async, SET_CACHE_SETTINGS_ARGS, TAKES_STATE, false},
    {"list_saved_sessions", CommandMode::Async, {}, TAKES_STATE, false},
    {"delete_saved_session", CommandMode::Async, DELETE_SAVED_SESSION_ARGS, TAKES_STATE, false},
    {"session_cache_path", CommandMode::Async, SESSION_CACHE_PATH_ARGS, TAKES_STATE, false},
    {"open_session_cache_location", CommandMode::Async, OPEN_SESSION_CACHE_LOCATION_ARGS,
     TAKES_STATE, false},
    {"close_when_idle",
     CommandMode::Async,
     {},
     static_cast<std::uint8_t>(TAKES_WINDOW | TAKES_STATE),
     false},
    {"read_storage_health", CommandMode::Async, READ_STORAGE_HEALTH_ARGS, TAKES_STATE, false},
    {"read_ext_evidence", CommandMode::Async, READ_EXT_EVIDENCE_ARGS, TAKES_STATE, false},
    {"inspect_ext_preview_admission", CommandMode::Async, INSPECT_EXT_PREVIEW_ADMISSION_ARGS,
     TAKES_STATE, false},
    {"read_ext_preview_range", CommandMode::Async, READ_EXT_PREVIEW_RANGE_ARGS, TAKES_STATE, false},
    {"save_ext_review_session", CommandMode::Async, SAVE_EXT_REVIEW_SESSION_ARGS, TAKES_STATE,
     false},
    {"restore_ext_review_session", CommandMode::Async, RESTORE_EXT_REVIEW_SESSION_ARGS, TAKES_STATE,
     false},
    {"recover_ext_review_file", CommandMode::Async, RECOVER_EXT_REVIEW_FILE_ARGS, TAKES_STATE,
     false},
    {"start_reconstruction", CommandMode::Async, START_RECONSTRUCTION_ARGS, TAKES_STATE, false},
    {"preview_reconstruction", CommandMode::Async, PREVIEW_RECONSTRUCTION_ARGS, TAKES_STATE, false},
    {"compare_reconstruction", CommandMode::Async, COMPARE_RECONSTRUCTION_ARGS, TAKES_STATE, false},
    {"find_lost_partitions", CommandMode::Async, FIND_LOST_PARTITIONS_ARGS, TAKES_STATE, false},
    {"select_lost_partition", CommandMode::Async, SELECT_LOST_PARTITION_ARGS, TAKES_STATE, false},
    {"check_acquisition_destination", CommandMode::Async, CHECK_ACQUISITION_DESTINATION_ARGS,
     TAKES_STATE, false},
    {"split_input_available", CommandMode::Async, {}, TAKES_NOTHING, true},
    {"vhd_input_available", CommandMode::Async, {}, TAKES_NOTHING, true},
    {"vhdx_input_available", CommandMode::Async, {}, TAKES_NOTHING, true},
    {"vmdk_input_available", CommandMode::Async, {}, TAKES_NOTHING, true},
    {"ewf_input_available", CommandMode::Async, {}, TAKES_NOTHING, true},
    {"start_acquisition", CommandMode::Sync, START_ACQUISITION_ARGS, TAKES_STATE, false},
    {"control_acquisition", CommandMode::Sync, CONTROL_ACQUISITION_ARGS, TAKES_STATE, false},
    {"acquisition_status", CommandMode::Sync, ACQUISITION_STATUS_ARGS, TAKES_STATE, false},
    {"storage_health_context", CommandMode::Sync, STORAGE_HEALTH_CONTEXT_ARGS, TAKES_STATE, false},
    {"cancel_storage_health", CommandMode::Sync, CANCEL_STORAGE_HEALTH_ARGS, TAKES_STATE, false},
    {"cancel_ext_evidence", CommandMode::Sync, CANCEL_EXT_EVIDENCE_ARGS, TAKES_STATE, false},
    {"discard_ext_evidence", CommandMode::Sync, DISCARD_EXT_EVIDENCE_ARGS, TAKES_STATE, false},
    {"cancel_reconstruction", CommandMode::Sync, CANCEL_RECONSTRUCTION_ARGS, TAKES_STATE, false},
    {"discard_reconstruction", CommandMode::Sync, DISCARD_RECONSTRUCTION_ARGS, TAKES_STATE, false},
    {"reconstruction_candidate_available", CommandMode::Sync,
     RECONSTRUCTION_CANDIDATE_AVAILABLE_ARGS, TAKES_STATE, false},
    {"discard_partition_report", CommandMode::Sync, DISCARD_PARTITION_REPORT_ARGS, TAKES_STATE,
     false},
    {"open_project_link", CommandMode::Sync, OPEN_PROJECT_LINK_ARGS, TAKES_NOTHING, false},
    {"set_completion_notifications", CommandMode::Sync, SET_COMPLETION_NOTIFICATIONS_ARGS,
     TAKES_HANDLE, false},
    {"raw_decoder_available", CommandMode::Sync, {}, TAKES_NOTHING, true},
    {"reconstruction_available", CommandMode::Sync, {}, TAKES_NOTHING, true},
    {"ext_evidence_available", CommandMode::Sync, {}, TAKES_NOTHING, true},
    {"ext_preview_available", CommandMode::Sync, {}, TAKES_NOTHING, true},
    {"ext_session_recovery_available", CommandMode::Sync, {}, TAKES_NOTHING, true},
    {"acquisition_available", CommandMode::Sync, {}, TAKES_NOTHING, true},
    {"virtual_partition_available", CommandMode::Sync, {}, TAKES_NOTHING, true},
};

}  // namespace

// Decides in two places of the decoder: whether null is accepted, and whether a missing key is. A
// new optional kind that is not listed here falls to the default and is treated as required.
bool arg_kind_optional(ArgKind kind) {
  switch (kind) {
    case ArgKind::OptText:
    case ArgKind::OptBool:
    case ArgKind::OptU64:
    case ArgKind::OptU32:
    case ArgKind::OptTextList:
    case ArgKind::OptQueryStamp:
    case ArgKind::OptSelectionToken:
      return true;
    default:
      return false;
  }
}

// The span covers constant storage, so it and the rows in it remain valid for the whole run.
std::span<const CommandSpec> command_table() { return COMMANDS; }

// Returns the row itself, not a copy, which is what command_index needs, or null for an unknown
// name. The length bounds follow from the names in the table: "open_image" has 10 bytes and
// "reconstruction_candidate_available" has 34. A new name outside that range would never be found
// until the bounds are widened.
const CommandSpec* find_command(std::string_view name) {
  // No command name is shorter than 10 bytes or longer than 34.
  if (name.size() < 10 || name.size() > 34) return nullptr;
  // Names are compared exactly, case included, and the first match wins, so a second row with the
  // same name would be out of reach.
  for (const CommandSpec& c : COMMANDS)
    if (c.name == name) return &c;
  return nullptr;
}

// `spec` must be a row of COMMANDS, as find_command or command_table give it. The index comes from
// its address, so a copied CommandSpec has no meaningful one.
std::size_t command_index(const CommandSpec& spec) {
  // Pointer subtraction counts whole rows, not bytes: the row of "open_image" lies two rows after
  // the start and gives 2, and "list_sources" gives 0.
  return static_cast<std::size_t>(&spec - COMMANDS);
}

}  // namespace kld::app
