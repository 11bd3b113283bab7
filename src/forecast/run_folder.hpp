#pragma once
// Whether the run folder takes the files a run writes into it (error.msg, the output tables and
// their temporaries), found out before the calibration rather than after it.
#include <optional>
#include <string>

namespace forecast {

// Creates a probe file in `folder` and removes it again; the reason ("Permission denied", ...)
// when that fails, nothing when it works.
std::optional<std::string> run_folder_unwritable(const std::string& folder);

}  // namespace forecast
