#pragma once
// The user as which the server's own components read variables and run
// their transactions in the data engine.

constexpr const char* DB_AUTH_USER = "trm.server";
