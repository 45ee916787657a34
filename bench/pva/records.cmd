# The image waveforms of pvaImageBench's Channel Access client, each fed by an
# image array port of its own from the camera's port BENCH: one of 8-bit and
# one of 16-bit elements, as large as the largest frame of that type, so that
# neither converts. Run from the top of the tree (DB: the driver's db/):
#   scripts/netns.sh build/bin/pvaImageBench 3 5 bench/pva/records.cmd
epicsEnvSet("EPICS_DB_INCLUDE_PATH", ".:$(DB=db)")
imageArrayConfig("IMAGE8", 2, "BENCH")
imageArrayConfig("IMAGE16", 2, "BENCH")
dbLoadRecords("$(DB=db)/kxImage.template", "P=KXB:,R=image8:,PORT=IMAGE8,TYPE=Int8,FTVL=UCHAR,NELM=262144")
dbLoadRecords("$(DB=db)/kxImage.template", "P=KXB:,R=image16:,PORT=IMAGE16,TYPE=Int16,FTVL=USHORT,NELM=4194304")
