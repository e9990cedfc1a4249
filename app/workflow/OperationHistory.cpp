/*
 * Turns an operation's report into a history record and appends it to the history file beside the
 * Updater's store. Optional fields are left absent rather than filled with 0 or an empty text,
 * through text_if_any and number_if_any. The model falls back to the image's own when the module
 * gave none, and the image digest is computed here from the file. Failure details are recorded
 * only when the report did not succeed.
 */
#include "OperationHistory.h"

#include <exception>
#include <string>

#include "BirdFile.h"
#include "HistoryFile.h"
#include "ImageDigest.h"
#include "Log.h"
#include "OperatorIdentity.h"
#include "TimeText.h"
#include "Updater.h"
#include "qError.h"

namespace {

const char* operation_text(OperationKind kind) {
    switch (kind) {
    case OperationKind::Recovery:
        return HISTORY_OPERATION_RECOVERY;
    case OperationKind::Download:
        return HISTORY_OPERATION_DOWNLOAD;
    case OperationKind::Update:
        // Update, and any value outside the enum, reach the update text after the switch.
        break;
    }
    return HISTORY_OPERATION_UPDATE;
}

const char* result_text(OperationOutcome outcome) {
    switch (outcome) {
    case OperationOutcome::Succeeded:
        return HISTORY_RESULT_SUCCEEDED;
    case OperationOutcome::AlreadyCurrent:
        return HISTORY_RESULT_ALREADY_CURRENT;
    case OperationOutcome::Failed:
        break;
    }
    return HISTORY_RESULT_FAILED;
}

std::optional<std::string> text_if_any(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<uint32_t> number_if_any(unsigned number) {
    // 0 means unknown throughout the report (a serial or build that was not read), so it is
    // recorded as absent.
    if (number == 0) return std::nullopt;
    return number;
}

// The model an image is made for, when the module gave none (a download, a module not reached);
// empty when the file cannot be read.
std::string image_model(const std::string& path) {
    // VerifyFile is asked first, so an unusable file gives an empty text; exceptions from reading
    // it are caught as well.
    if (path.empty() || !BirdFile::VerifyFile(path)) return {};
    try {
        return BirdFile(path).GetModel();
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

HistoryRecord HistoryRecordOf(const OperationReport& report, const HistoryContext& context) {
    HistoryRecord record;
    record.started_utc = UtcTimeText(report.started);
    record.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(report.duration).count();
    record.user_name = CurrentUserName();
    record.host_name = CurrentHostName();
    record.operation = operation_text(report.kind);
    // A command line given by the caller wins; otherwise the process's own is read at this point.
    record.command_line = !context.command_line.empty() ? context.command_line : ProcessCommandLine();
    record.module_serial = number_if_any(report.serial);
    record.module_model = text_if_any(!report.model.empty() ? report.model : image_model(report.image_path));
    if (report.before) {
        record.firmware_before_version = text_if_any(report.before->version);
        record.firmware_before_build = number_if_any(report.before->build);
    }
    if (report.after) {
        record.firmware_after_version = text_if_any(report.after->version);
        record.firmware_after_build = number_if_any(report.after->build);
    }
    record.image_file = text_if_any(report.image_path);
    record.image_build = number_if_any(report.image_build);
    // The digest is taken when the record is made, from the file as it is then; an unreadable file
    // leaves it absent.
    if (!report.image_path.empty()) record.image_sha256 = text_if_any(Sha256OfFile(report.image_path));
    record.transport = text_if_any(report.transport);
    record.router_serial = number_if_any(report.router_serial);
    record.result = result_text(report.outcome);
    // The step, the code with its name and the message are recorded only when succeeded() is
    // false.
    if (!report.succeeded()) {
        record.failed_step = text_if_any(report.failed_step);
        record.error_code = static_cast<int>(report.code);
        record.error_name = qError_GetErrorText(report.code);
        record.error_text = text_if_any(report.message);
    }
    record.history_message = context.message;
    return record;
}

void RecordInHistory(Updater& updater) {
    // An Updater without a store has nowhere to keep a history (and the root is no place for one).
    if (updater.storage_directory.empty()) return;
    // Building the record reads files and the system, so all of it sits inside the try.
    try {
        const HistoryRecord record = HistoryRecordOf(updater.report, updater.history_context);
        const std::string path = HistoryPath(updater.storage_directory);
        // A non-empty text describes why the record was not appended; an empty one means it was
        // written.
        const std::string problem = AppendHistoryRecord(path, record);
        if (!problem.empty()) {
            updater.display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                                    "The history record of this %s was not written to %s: %s",
                                    record.operation.c_str(), path.c_str(), problem.c_str());
        }
    } catch (const std::exception& failure) {  // no memory: the operation's result stands all the same
        Log::log(DEBUG_ALWAYS, "The history record was not written: %s\n", failure.what());
    }
}
