# qv_codec: the pure codecs of every wire this program speaks, the lowest
# layer of the build. XCOMM header and negotiation (dm/lib/xcomm_wire) and
# the XCOMM receive framer (dm/lib/xcomm_framer),
# data mover header, bodies and reply checks (dm/lib/dm_wire), OST XDR
# records and messages (client/lib/stspi/ost_xdr, ost_event_xdr, ost_msg), MI frames and
# their message table (client/lib/common/mi_msg). Pure functions of bytes:
# no I/O, no logging, no locks; only libtirpc below them. The files stay
# beside the code that speaks each wire; the folders' own libraries leave
# them out (QV_CODEC_SOURCES).
set(QV_CODEC_SOURCES
    ${CMAKE_SOURCE_DIR}/dm/lib/xcomm_wire.cpp
    ${CMAKE_SOURCE_DIR}/dm/lib/xcomm_framer.cpp
    ${CMAKE_SOURCE_DIR}/dm/lib/dm_wire.cpp
    ${CMAKE_SOURCE_DIR}/client/lib/stspi/ost_xdr_prim.cpp
    ${CMAKE_SOURCE_DIR}/client/lib/stspi/ost_xdr.cpp
    ${CMAKE_SOURCE_DIR}/client/lib/stspi/ost_event_xdr.cpp
    ${CMAKE_SOURCE_DIR}/client/lib/stspi/ost_msg.cpp
    ${CMAKE_SOURCE_DIR}/client/lib/common/mi_msg.cpp)

add_library(qv_codec STATIC ${QV_CODEC_SOURCES})
# The codec headers live in these folders; dm_util.h (error numbers, header
# only for the codecs) too.
target_include_directories(qv_codec PUBLIC ${CMAKE_SOURCE_DIR}/dm/lib
                                           ${CMAKE_SOURCE_DIR}/client/lib/stspi
                                           ${CMAKE_SOURCE_DIR}/client/lib/common)
# libtirpc's memory stream is reached through its versioned symbol at run
# time (ost_xdr_prim): the link only records the library as needed.
target_link_libraries(qv_codec PUBLIC PkgConfig::TIRPC ${CMAKE_DL_LIBS})
