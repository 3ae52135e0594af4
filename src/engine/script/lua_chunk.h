#pragma once
// Loading rule text into a Lua state: shared by the compile check and the
// runner so both accept exactly the same scripts. Include only from .cpp
// files that already use the Lua headers.

#include <string_view>

struct lua_State;

namespace zelta::engine {

// luaL_loadbuffer for text only: a chunk starting with the bytecode mark is
// refused, since bytecode is not verified and can break out of the VM.
// Leaves the function or the error message on the stack; 0 on success.
int loadTextChunk(lua_State* L, std::string_view content, const char* chunkName);

}  // namespace zelta::engine
