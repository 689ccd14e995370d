# Writes the update package: the program's own folder (lib/mirl-desktop of an install) as a
# gzip tar archive and, given a minisign secret key (SIGNING_KEY), its signature and the
# manifest that offers it.
#   -DBUILD_DIR= -DOUT_DIR= -DVERSION= [-DSIGNING_KEY=] [-DBASE_URL=]
set(stage ${OUT_DIR}/stage)
set(name mirl-desktop-${VERSION}-linux-x86_64.tar.gz)
set(archive ${OUT_DIR}/${name})
file(REMOVE_RECURSE ${stage})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${stage} --strip
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND tar --owner=0 --group=0 --numeric-owner -czf ${archive}
                -C ${stage}/lib/mirl-desktop .
                COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE ${stage})
message(STATUS "package: ${archive}")
if(NOT SIGNING_KEY)
  return()
endif()

execute_process(COMMAND minisign -S -s ${SIGNING_KEY} -m ${archive}
                -t "mirl-desktop ${VERSION} linux-x86_64" COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND base64 -w0 ${archive}.minisig OUTPUT_VARIABLE signature
                COMMAND_ERROR_IS_FATAL ANY)
if(NOT BASE_URL)
  set(BASE_URL "https://mirl-desktop-releases.object-store.lumerhoft.example/desktop")
endif()
string(TIMESTAMP pub_date "%Y-%m-%dT%H:%M:%SZ" UTC)
set(manifest "{}")
string(JSON manifest SET "${manifest}" version "\"${VERSION}\"")
string(JSON manifest SET "${manifest}" notes "\"Mirl ${VERSION}\"")
string(JSON manifest SET "${manifest}" pub_date "\"${pub_date}\"")
string(JSON manifest SET "${manifest}" platforms
       "{\"linux-x86_64\": {\"url\": \"${BASE_URL}/${name}\", \"signature\": \"${signature}\"}}")
file(WRITE ${OUT_DIR}/latest.json "${manifest}\n")
message(STATUS "manifest: ${OUT_DIR}/latest.json")
