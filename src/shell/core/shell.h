#pragma once
// Every core header of the shell at once. New code includes the one it uses;
// this stays only for the files that have not moved yet.
#include "shell/core/app.h"
#include "shell/core/builder.h"
#include "shell/core/command.h"
#include "shell/core/extension.h"
#include "shell/core/tray.h"
#include "shell/core/window.h"
