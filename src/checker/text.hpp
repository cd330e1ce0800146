#pragma once
// The proxy tester's text helpers are the program's own (text/); this header stays while pages/ includes it.

#include "platform/files.hpp"
#include "store/records.hpp"
#include "text/base64.hpp"
#include "text/ip.hpp"
#include "text/space.hpp"
#include "text/utf8.hpp"
