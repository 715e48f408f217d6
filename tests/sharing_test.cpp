// Hosts that share a project and fail the way real ones do: a stopped holder, a holder whose
// standard output is full, a dangling link at the build file's path, children forked mid-call.
#include <gtest/gtest.h>

#include "support/host_run.h"
#include "support/project_tree.h"
