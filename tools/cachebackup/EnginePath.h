#pragma once
// Where the tool's engine lives: the folder "firebird" beside the program.

namespace CacheBackup {

// Once per process, before the first engine object is made: when the folder "firebird"
// beside the program exists, the client library is looked for there and FIREBIRD names
// it (with the per-user lock folder the backend uses); otherwise the environment is
// left as it is, so that a wrong folder never hides the engine. The character-type
// locale becomes a UTF-8 one when it is not, so that the engine takes the UTF-8 bytes
// that name the files as they are. Raises HResultException
// when the program's own path cannot be had.
void registerEnginePath();

}  // namespace CacheBackup
