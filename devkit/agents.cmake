# Lays out a build's agents folder (cmake -P): the folder a VM's sandbox shows at /opt/velkor/agents.
#   AGENTS        the folder
#   DEVKIT_AGENT  the devkit agent's program, copied as velkor-agent-devkit
#   EXAMPLE       where `make setup` installs the example agent (its node_modules and package-lock.json)
#   SDK_AGENT     the script of our own agent on the example's SDK (agent-sdk/velkor-agent-sdk.mjs)
# With the example installed, the folder also gets a copy of its node_modules (taken again when its
# package-lock.json changes), the script velkor-agent-example, and velkor-agent-sdk, which runs
# SDK_AGENT from beside that copy of node_modules, where node finds the SDK; without it, none of them.
# A VM's account reads and runs what is here, whatever the umask it was made with.
set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(runnable ${readable} OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
file(MAKE_DIRECTORY "${AGENTS}")
file(CHMOD "${AGENTS}" PERMISSIONS ${runnable})
file(COPY_FILE "${DEVKIT_AGENT}" "${AGENTS}/velkor-agent-devkit" ONLY_IF_DIFFERENT)
file(CHMOD "${AGENTS}/velkor-agent-devkit" PERMISSIONS ${runnable})

set(lock "${EXAMPLE}/package-lock.json")
set(copy "${AGENTS}/example")
if(EXISTS "${EXAMPLE}/node_modules/@agentclientprotocol/sdk/dist/examples/agent.js" AND EXISTS "${lock}")
  file(READ "${lock}" wanted)
  set(have "")
  if(EXISTS "${copy}/package-lock.json")
    file(READ "${copy}/package-lock.json" have)
  endif()
  if(NOT wanted STREQUAL have)
    file(REMOVE_RECURSE "${copy}")
    file(COPY "${EXAMPLE}/node_modules" DESTINATION "${copy}" FILE_PERMISSIONS ${readable}
         DIRECTORY_PERMISSIONS ${runnable})
    file(COPY "${lock}" DESTINATION "${copy}" FILE_PERMISSIONS ${readable})
    file(CHMOD "${copy}" PERMISSIONS ${runnable})
  endif()
  file(WRITE "${AGENTS}/velkor-agent-example.new"
       "#!/bin/sh\n"
       "# The example agent of the ACP SDK, from the copy beside this script, as a VM's sandbox shows it.\n"
       "exec node /opt/velkor/agents/example/node_modules/@agentclientprotocol/sdk/dist/examples/agent.js\n")
  file(CHMOD "${AGENTS}/velkor-agent-example.new" PERMISSIONS ${runnable})
  file(RENAME "${AGENTS}/velkor-agent-example.new" "${AGENTS}/velkor-agent-example")
  file(COPY_FILE "${SDK_AGENT}" "${copy}/velkor-agent-sdk.mjs" ONLY_IF_DIFFERENT)
  file(CHMOD "${copy}/velkor-agent-sdk.mjs" PERMISSIONS ${readable})
  file(WRITE "${AGENTS}/velkor-agent-sdk.new"
       "#!/bin/sh\n"
       "# Our agent on the ACP SDK, beside the copy of the SDK it imports, as a VM's sandbox shows it.\n"
       "exec node /opt/velkor/agents/example/velkor-agent-sdk.mjs\n")
  file(CHMOD "${AGENTS}/velkor-agent-sdk.new" PERMISSIONS ${runnable})
  file(RENAME "${AGENTS}/velkor-agent-sdk.new" "${AGENTS}/velkor-agent-sdk")
else()
  file(REMOVE_RECURSE "${copy}")
  file(REMOVE "${AGENTS}/velkor-agent-example" "${AGENTS}/velkor-agent-sdk")
endif()
