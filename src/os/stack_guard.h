// The seeding of the stack protector's canary in the Windows DLL (stack_guard_windows.cpp).
#pragma once

namespace tavrel {

// Gives the canary a value of this load. Called by the DLL's entry point before any
// protected function runs, from a function that is itself unprotected, since every frame
// protected before the change would fail its check after it.
void seed_stack_guard();

}  // namespace tavrel
