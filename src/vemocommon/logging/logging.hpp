// The logging package in one include.
#pragma once

#include "vemocommon/logging/console.hpp"
#include "vemocommon/logging/context.hpp"
#include "vemocommon/logging/file_handler.hpp"
#include "vemocommon/logging/formatter.hpp"
#include "vemocommon/logging/handler.hpp"
#include "vemocommon/logging/levels.hpp"
#include "vemocommon/logging/log_exception.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/logging/logging_config.hpp"
#include "vemocommon/logging/observable_handler.hpp"
#include "vemocommon/logging/record.hpp"
#include "vemocommon/logging/secret.hpp"
#include "vemocommon/logging/setup.hpp"
#include "vemocommon/logging/stream_handler.hpp"
