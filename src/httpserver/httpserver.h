#pragma once
/*
 * The daemon's HTTP layer: include this one header to write a resource or run
 * a server. Everything lives in namespace httpserver.
 */

#include "httpserver/http_request.h"
#include "httpserver/http_resource.h"
#include "httpserver/http_response.h"
#include "httpserver/http_utils.h"
#include "httpserver/webserver.h"
