// Template resolution: every text of a node configuration is a template whose
// "${path}" placeholders are filled from the job's workflow variables, the
// local clock or platform records; the text is then run as a script with
// Moment.js and Lodash and its completion value takes the text's place.
// Stateless apart from the shared script engine; any thread.
#pragma once

#include <re2/re2.h>

#include <map>
#include <string>
#include <string_view>

#include "service/api/client.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/util/json/value.h"
#include "service/util/jsonpath/jsonpath.h"

namespace dravik::service::flow {

// "\${(.+?)}": "${", the shortest run of characters other than a line break, "}".
const re2::RE2& Reg();

// Strips every leading "$" and "{", then every trailing "}": ${a.b} gives a.b.
std::string TrimSymbol(std::string_view s);

// The configuration with every text resolved, changed in place; the first
// failure ends the walk with "替换变量数据错误: %s".
Result<Value> ConvertVariable(const Context& ctx, api::Client& api, std::string_view variables, Value config);

// One text resolved against the variables document.
Result<Value> TemplateVariableFlowBytes(const Context& ctx, api::Client& api, std::string_view templateModelString,
                                        const Value& variables);

// The value of one "#$" reference: the clock ("#$time"), a system variable
// ("#$systemVariable.<uid>") or a field of a platform record that a variable
// names by "id" and "_tableName".
Result<jsonpath::Lookup> FindExtra(const Context& ctx, api::Client& api, std::string_view param,
                                   const Value& variables);

// The names of the workflow triggers ({"name": ...}), for other services' logs.
using LogName = std::map<std::string, std::string>;
extern const LogName flowComputeLogicLog, flowExtModifyLog, flowLoginLog, flowDeviceModifyLog, flowScheduleLog,
    eventAlarmLog, flowLog;

}  // namespace dravik::service::flow
