/* Store database procedures: writing, deleting, copying and reading the
   property values of an object version.

   Seven strings live on the OBJECT row (X<tag>, LONG_X<tag>, FLAGS_X<tag>):
   0x0037 subject, 0x0E04 display to, 0x0E03 display cc, 0x0C1F sender
   address, 0x0C1A sender name, 0x0065 and 0x0042 the sent-representing
   address and name. Every other value is a PROPERTY row. A write leaves FLAGS
   null so that the triggers mark it by role: 1 for a client, 0 for the
   synchronizator. Property ids from 0x8000 up are stored as negative
   smallints, written here as 0xAF00 - 0x10000 and the like. */

set term ^ ;

/* Writing index 0 starts a new value of the property, so the elements of
   any earlier multi-valued value go. This holds for a single-valued write
   too: otherwise rewriting a multi-valued property as a single value would
   leave its old elements 1 and up behind. */
create procedure REMOVE_OTHER_MV_VALUES (
  OBJECT_VERSION T_OBJECT_VERSION_ID,
  PROP_ID T_PROP_IDENTIFIER,
  PROP_TYPE T_PROP_TYPE,
  MV_INDEX T_INDEX)
as
begin
  if (MV_INDEX = 0) then
    delete from PROPERTY
      where OBJECT_VERSION = :OBJECT_VERSION and PROP_ID = :PROP_ID and MV_INDEX > 0;
end^

create procedure INNER_CREATE_NUMERIC_PROPERTY (
  OBJECT_VERSION T_OBJECT_VERSION_ID,
  PROP_ID T_PROP_IDENTIFIER,
  PROP_TYPE T_PROP_TYPE,
  MV_INDEX T_INDEX,
  VAL T_NUMBER)
as
begin
  update or insert into PROPERTY (OBJECT_VERSION, PROP_ID, MV_INDEX, PROP_TYPE, FLAGS,
                                  NUMBER, REAL_NUMBER, STRING, LONG_STRING, BINARY, LONG_BINARY)
    values (:OBJECT_VERSION, :PROP_ID, :MV_INDEX, :PROP_TYPE, null, :VAL, null, null, null, null, null)
    matching (OBJECT_VERSION, PROP_ID, MV_INDEX);
  execute procedure REMOVE_OTHER_MV_VALUES(:OBJECT_VERSION, :PROP_ID, :PROP_TYPE, :MV_INDEX);
end^

/* PR_MESSAGE_FLAGS also keeps the row's UNREAD column: unread while the read
   bit (1) is clear. */
create procedure CREATE_NUMERIC_PROPERTY (
  OBJECT_VERSION T_OBJECT_VERSION_ID,
  PROP_ID T_PROP_IDENTIFIER,
  PROP_TYPE T_PROP_TYPE,
  MV_INDEX T_INDEX,
  VAL T_NUMBER)
as
begin
  execute procedure INNER_CREATE_NUMERIC_PROPERTY(:OBJECT_VERSION, :PROP_ID, :PROP_TYPE, :MV_INDEX, :VAL);
  if (PROP_ID = 0x0E07 and PROP_TYPE = 3) then
    update OBJECT set UNREAD = iif(bin_and(:VAL, 1) = 0, 'T', 'F') where OBJECT_VERSION = :OBJECT_VERSION;
end^

create procedure CREATE_REAL_PROPERTY (
  OBJECT_VERSION T_OBJECT_VERSION_ID,
  PROP_ID T_PROP_IDENTIFIER,
  PROP_TYPE T_PROP_TYPE,
  MV_INDEX T_INDEX,
  VAL T_REAL_NUMBER)
as
begin
  update or insert into PROPERTY (OBJECT_VERSION, PROP_ID, MV_INDEX, PROP_TYPE, FLAGS,
                                  NUMBER, REAL_NUMBER, STRING, LONG_STRING, BINARY, LONG_BINARY)
    values (:OBJECT_VERSION, :PROP_ID, :MV_INDEX, :PROP_TYPE, null, null, :VAL, null, null, null, null)
    matching (OBJECT_VERSION, PROP_ID, MV_INDEX);
  execute procedure REMOVE_OTHER_MV_VALUES(:OBJECT_VERSION, :PROP_ID, :PROP_TYPE, :MV_INDEX);
end^

create procedure CREATE_BINARY_PROPERTY (
  OBJECT_VERSION T_OBJECT_VERSION_ID,
  PROP_ID T_PROP_IDENTIFIER,
  PROP_TYPE T_PROP_TYPE,
  MV_INDEX T_INDEX,
  VAL T_BINARY)
as
begin
  update or insert into PROPERTY (OBJECT_VERSION, PROP_ID, MV_INDEX, PROP_TYPE, FLAGS,
                                  NUMBER, REAL_NUMBER, STRING, LONG_STRING, BINARY, LONG_BINARY)
    values (:OBJECT_VERSION, :PROP_ID, :MV_INDEX, :PROP_TYPE, null, null, null, null, null, :VAL, null)
    matching (OBJECT_VERSION, PROP_ID, MV_INDEX);
  execute procedure REMOVE_OTHER_MV_VALUES(:OBJECT_VERSION, :PROP_ID, :PROP_TYPE, :MV_INDEX);
end^

create procedure CREATE_LONG_BINARY_PROPERTY (
  OBJECT_VERSION T_OBJECT_VERSION_ID,
  PROP_ID T_PROP_IDENTIFIER,
  PROP_TYPE T_PROP_TYPE,
  MV_INDEX T_INDEX,
  VAL T_BINARY_BLOB)
as
begin
  update or insert into PROPERTY (OBJECT_VERSION, PROP_ID, MV_INDEX, PROP_TYPE, FLAGS,
                                  NUMBER, REAL_NUMBER, STRING, LONG_STRING, BINARY, LONG_BINARY)
    values (:OBJECT_VERSION, :PROP_ID, :MV_INDEX, :PROP_TYPE, null, null, null, null, null, null, :VAL)
    matching (OBJECT_VERSION, PROP_ID, MV_INDEX);
  execute procedure REMOVE_OTHER_MV_VALUES(:OBJECT_VERSION, :PROP_ID, :PROP_TYPE, :MV_INDEX);
end^

create procedure CREATE_GUID_PROPERTY (
  OBJECT_VERSION T_OBJECT_VERSION_ID,
  PROP_ID T_PROP_IDENTIFIER,
  PROP_TYPE T_PROP_TYPE,
  MV_INDEX T_INDEX,
  VAL T_GUID)
as
begin
  execute procedure CREATE_BINARY_PROPERTY(:OBJECT_VERSION, :PROP_ID, :PROP_TYPE, :MV_INDEX, :VAL);
end^

/* A string of up to 255 characters. The seven inline strings go to the
   OBJECT row whatever their type and index; their long form is cleared. */
create procedure CREATE_STRING_PROPERTY (
  OBJECT_VERSION T_OBJECT_VERSION_ID,
  PROP_ID T_PROP_IDENTIFIER,
  PROP_TYPE T_PROP_TYPE,
  MV_INDEX T_INDEX,
  VAL T_STRING)
as
begin
  if (PROP_ID = 0x0037) then
    update OBJECT set X0037001F = :VAL, LONG_X0037001F = null, FLAGS_X0037001F = null
      where OBJECT_VERSION = :OBJECT_VERSION;
  else if (PROP_ID = 0x0E04) then
    update OBJECT set X0E04001F = :VAL, LONG_X0E04001F = null, FLAGS_X0E04001F = null
      where OBJECT_VERSION = :OBJECT_VERSION;
  else if (PROP_ID = 0x0E03) then
    update OBJECT set X0E03001F = :VAL, LONG_X0E03001F = null, FLAGS_X0E03001F = null
      where OBJECT_VERSION = :OBJECT_VERSION;
  else if (PROP_ID = 0x0C1F) then
    update OBJECT set X0C1F001F = :VAL, LONG_X0C1F001F = null, FLAGS_X0C1F001F = null
      where OBJECT_VERSION = :OBJECT_VERSION;
  else if (PROP_ID = 0x0C1A) then
    update OBJECT set X0C1A001F = :VAL, LONG_X0C1A001F = null, FLAGS_X0C1A001F = null
      where OBJECT_VERSION = :OBJECT_VERSION;
  else if (PROP_ID = 0x0065) then
    update OBJECT set X0065001F = :VAL, LONG_X0065001F = null, FLAGS_X0065001F = null
      where OBJECT_VERSION = :OBJECT_VERSION;
  else if (PROP_ID = 0x0042) then
    update OBJECT set X0042001F = :VAL, LONG_X0042001F = null, FLAGS_X0042001F = null
      where OBJECT_VERSION = :OBJECT_VERSION;
  else
  begin
    update or insert into PROPERTY (OBJECT_VERSION, PROP_ID, MV_INDEX, PROP_TYPE, FLAGS,
                                    NUMBER, REAL_NUMBER, STRING, LONG_STRING, BINARY, LONG_BINARY)
      values (:OBJECT_VERSION, :PROP_ID, :MV_INDEX, :PROP_TYPE, null, null, null, :VAL, null, null, null)
      matching (OBJECT_VERSION, PROP_ID, MV_INDEX);
    execute procedure REMOVE_OTHER_MV_VALUES(:OBJECT_VERSION, :PROP_ID, :PROP_TYPE, :MV_INDEX);
  end
end^

/* A longer string: SHORTVAL holds its first 255 characters, VAL all of it. */
create procedure CREATE_LONG_STRING_PROPERTY (
  OBJECT_VERSION T_OBJECT_VERSION_ID,
  PROP_ID T_PROP_IDENTIFIER,
  PROP_TYPE T_PROP_TYPE,
  MV_INDEX T_INDEX,
  SHORTVAL T_STRING,
  VAL T_STRING_BLOB)
as
begin
  if (PROP_ID = 0x0037) then
    update OBJECT set X0037001F = :SHORTVAL, LONG_X0037001F = :VAL, FLAGS_X0037001F = null
      where OBJECT_VERSION = :OBJECT_VERSION;
  else if (PROP_ID = 0x0E04) then
    update OBJECT set X0E04001F = :SHORTVAL, LONG_X0E04001F = :VAL, FLAGS_X0E04001F = null
      where OBJECT_VERSION = :OBJECT_VERSION;
  else if (PROP_ID = 0x0E03) then
    update OBJECT set X0E03001F = :SHORTVAL, LONG_X0E03001F = :VAL, FLAGS_X0E03001F = null
      where OBJECT_VERSION = :OBJECT_VERSION;
  else if (PROP_ID = 0x0C1F) then
    update OBJECT set X0C1F001F = :SHORTVAL, LONG_X0C1F001F = :VAL, FLAGS_X0C1F001F = null
      where OBJECT_VERSION = :OBJECT_VERSION;
  else if (PROP_ID = 0x0C1A) then
    update OBJECT set X0C1A001F = :SHORTVAL, LONG_X0C1A001F = :VAL, FLAGS_X0C1A001F = null
      where OBJECT_VERSION = :OBJECT_VERSION;
  else if (PROP_ID = 0x0065) then
    update OBJECT set X0065001F = :SHORTVAL, LONG_X0065001F = :VAL, FLAGS_X0065001F = null
      where OBJECT_VERSION = :OBJECT_VERSION;
  else if (PROP_ID = 0x0042) then
    update OBJECT set X0042001F = :SHORTVAL, LONG_X0042001F = :VAL, FLAGS_X0042001F = null
      where OBJECT_VERSION = :OBJECT_VERSION;
  else
  begin
    update or insert into PROPERTY (OBJECT_VERSION, PROP_ID, MV_INDEX, PROP_TYPE, FLAGS,
                                    NUMBER, REAL_NUMBER, STRING, LONG_STRING, BINARY, LONG_BINARY)
      values (:OBJECT_VERSION, :PROP_ID, :MV_INDEX, :PROP_TYPE, null, null, null, :SHORTVAL, :VAL, null, null)
      matching (OBJECT_VERSION, PROP_ID, MV_INDEX);
    execute procedure REMOVE_OTHER_MV_VALUES(:OBJECT_VERSION, :PROP_ID, :PROP_TYPE, :MV_INDEX);
  end
end^

create procedure CREATE_SID_PROPERTY (OBJECT_VERSION T_OBJECT_VERSION_ID, SID T_OBJECT_SID)
as
begin
  update or insert into SID (OBJECT_VERSION, SID) values (:OBJECT_VERSION, :SID) matching (OBJECT_VERSION);
end^

/* A client's delete only hides the value (flag 2) until the synchronizator
   has passed the deletion on; the synchronizator removes it at once. The
   count is that of the rows changed. */
create procedure DELETE_PROPERTY (OBJECT_VERSION T_OBJECT_VERSION_ID, PROP_ID T_PROP_IDENTIFIER)
returns (AFFECTED_COUNT integer)
as
declare variable hide smallint;
begin
  hide = iif(current_role = 'CLIENT', 1, 0);
  if (PROP_ID = 0x0037) then
  begin
    if (hide = 1) then
      update OBJECT set FLAGS_X0037001F = bin_or(FLAGS_X0037001F, 2)
        where OBJECT_VERSION = :OBJECT_VERSION and (X0037001F is not null or LONG_X0037001F is not null)
          and bin_and(FLAGS_X0037001F, 2) = 0;
    else
      update OBJECT set X0037001F = null, LONG_X0037001F = null, FLAGS_X0037001F = null
        where OBJECT_VERSION = :OBJECT_VERSION and (X0037001F is not null or LONG_X0037001F is not null);
  end
  else if (PROP_ID = 0x0E04) then
  begin
    if (hide = 1) then
      update OBJECT set FLAGS_X0E04001F = bin_or(FLAGS_X0E04001F, 2)
        where OBJECT_VERSION = :OBJECT_VERSION and (X0E04001F is not null or LONG_X0E04001F is not null)
          and bin_and(FLAGS_X0E04001F, 2) = 0;
    else
      update OBJECT set X0E04001F = null, LONG_X0E04001F = null, FLAGS_X0E04001F = null
        where OBJECT_VERSION = :OBJECT_VERSION and (X0E04001F is not null or LONG_X0E04001F is not null);
  end
  else if (PROP_ID = 0x0E03) then
  begin
    if (hide = 1) then
      update OBJECT set FLAGS_X0E03001F = bin_or(FLAGS_X0E03001F, 2)
        where OBJECT_VERSION = :OBJECT_VERSION and (X0E03001F is not null or LONG_X0E03001F is not null)
          and bin_and(FLAGS_X0E03001F, 2) = 0;
    else
      update OBJECT set X0E03001F = null, LONG_X0E03001F = null, FLAGS_X0E03001F = null
        where OBJECT_VERSION = :OBJECT_VERSION and (X0E03001F is not null or LONG_X0E03001F is not null);
  end
  else if (PROP_ID = 0x0C1F) then
  begin
    if (hide = 1) then
      update OBJECT set FLAGS_X0C1F001F = bin_or(FLAGS_X0C1F001F, 2)
        where OBJECT_VERSION = :OBJECT_VERSION and (X0C1F001F is not null or LONG_X0C1F001F is not null)
          and bin_and(FLAGS_X0C1F001F, 2) = 0;
    else
      update OBJECT set X0C1F001F = null, LONG_X0C1F001F = null, FLAGS_X0C1F001F = null
        where OBJECT_VERSION = :OBJECT_VERSION and (X0C1F001F is not null or LONG_X0C1F001F is not null);
  end
  else if (PROP_ID = 0x0C1A) then
  begin
    if (hide = 1) then
      update OBJECT set FLAGS_X0C1A001F = bin_or(FLAGS_X0C1A001F, 2)
        where OBJECT_VERSION = :OBJECT_VERSION and (X0C1A001F is not null or LONG_X0C1A001F is not null)
          and bin_and(FLAGS_X0C1A001F, 2) = 0;
    else
      update OBJECT set X0C1A001F = null, LONG_X0C1A001F = null, FLAGS_X0C1A001F = null
        where OBJECT_VERSION = :OBJECT_VERSION and (X0C1A001F is not null or LONG_X0C1A001F is not null);
  end
  else if (PROP_ID = 0x0065) then
  begin
    if (hide = 1) then
      update OBJECT set FLAGS_X0065001F = bin_or(FLAGS_X0065001F, 2)
        where OBJECT_VERSION = :OBJECT_VERSION and (X0065001F is not null or LONG_X0065001F is not null)
          and bin_and(FLAGS_X0065001F, 2) = 0;
    else
      update OBJECT set X0065001F = null, LONG_X0065001F = null, FLAGS_X0065001F = null
        where OBJECT_VERSION = :OBJECT_VERSION and (X0065001F is not null or LONG_X0065001F is not null);
  end
  else if (PROP_ID = 0x0042) then
  begin
    if (hide = 1) then
      update OBJECT set FLAGS_X0042001F = bin_or(FLAGS_X0042001F, 2)
        where OBJECT_VERSION = :OBJECT_VERSION and (X0042001F is not null or LONG_X0042001F is not null)
          and bin_and(FLAGS_X0042001F, 2) = 0;
    else
      update OBJECT set X0042001F = null, LONG_X0042001F = null, FLAGS_X0042001F = null
        where OBJECT_VERSION = :OBJECT_VERSION and (X0042001F is not null or LONG_X0042001F is not null);
  end
  else if (hide = 1) then
    update PROPERTY set FLAGS = bin_or(FLAGS, 2)
      where OBJECT_VERSION = :OBJECT_VERSION and PROP_ID = :PROP_ID and bin_and(FLAGS, 2) = 0;
  else
    delete from PROPERTY where OBJECT_VERSION = :OBJECT_VERSION and PROP_ID = :PROP_ID;
  AFFECTED_COUNT = row_count;
end^

/* A copy into a new object: what the user may see, without the values that
   tie an object to its server copy or to its place (server identifier,
   synchronization versions 0xAF02 to 0xAF06, rights, never-synchronize
   mark); flagged by the writer's role and marked changed. */
create procedure COPY_PROPERTIES (SOURCE_VERSION T_OBJECT_VERSION_ID, DEST_VERSION T_OBJECT_VERSION_ID)
as
declare variable delivery_time T_NUMBER;
declare variable changed bigint;
begin
  insert into PROPERTY (OBJECT_VERSION, PROP_ID, MV_INDEX, PROP_TYPE, FLAGS,
                        NUMBER, REAL_NUMBER, STRING, LONG_STRING, BINARY, LONG_BINARY)
    select :DEST_VERSION, PROP_ID, MV_INDEX, PROP_TYPE, null,
           NUMBER, REAL_NUMBER, STRING, LONG_STRING, BINARY, LONG_BINARY
      from PROPERTY
      where OBJECT_VERSION = :SOURCE_VERSION and bin_and(FLAGS, 2) = 0
        and PROP_ID not in (0xAF00 - 0x10000, 0xAF0D - 0x10000);
  select DELIVERY_TIME from OBJECT where OBJECT_VERSION = :SOURCE_VERSION into :delivery_time;
  update OBJECT set DELIVERY_TIME = :delivery_time where OBJECT_VERSION = :DEST_VERSION;
  execute procedure MARK_OBJECT_PROPERTY_CHANGED(:DEST_VERSION, 'F') returning_values :changed;
end^

/* A shadow is the same object: every value with its flags and the server
   identifier. */
create procedure COPY_PROPERTIES_TO_SHADOW (SOURCE_VERSION T_OBJECT_VERSION_ID, DEST_VERSION T_OBJECT_VERSION_ID)
as
begin
  insert into PROPERTY (OBJECT_VERSION, PROP_ID, MV_INDEX, PROP_TYPE, FLAGS,
                        NUMBER, REAL_NUMBER, STRING, LONG_STRING, BINARY, LONG_BINARY)
    select :DEST_VERSION, PROP_ID, MV_INDEX, PROP_TYPE, FLAGS,
           NUMBER, REAL_NUMBER, STRING, LONG_STRING, BINARY, LONG_BINARY
      from PROPERTY
      where OBJECT_VERSION = :SOURCE_VERSION;
  insert into SID (OBJECT_VERSION, SID)
    select :DEST_VERSION, SID from SID where OBJECT_VERSION = :SOURCE_VERSION;
end^

create procedure COPY_RECIPIENTS (
  OLD_MESSAGE_VERSION T_OBJECT_VERSION_ID,
  NEW_MESSAGE_VERSION T_OBJECT_VERSION_ID)
as
begin
  insert into RECIPIENT (OBJECT_VERSION, X30000003, X3002001F, X3001001F, X3003001F, X0FFF0102, X0C150003,
                         X300B0102, X39000003, X0E0F000B, X39FF001F, X5FF6001F, X5FF70102, X3A710003,
                         X3A40000B, X39FE001F, X3A20001F, X0FF90102, X5FFF0003, X5FFD0003, X00320040,
                         X1001001F)
    select :NEW_MESSAGE_VERSION, X30000003, X3002001F, X3001001F, X3003001F, X0FFF0102, X0C150003,
           X300B0102, X39000003, X0E0F000B, X39FF001F, X5FF6001F, X5FF70102, X3A710003,
           X3A40000B, X39FE001F, X3A20001F, X0FF90102, X5FFF0003, X5FFD0003, X00320040,
           X1001001F
      from RECIPIENT
      where OBJECT_VERSION = :OLD_MESSAGE_VERSION;
end^


/* Every value of a version as PROPERTY rows: its PROPERTY rows, then the
   inline strings of its OBJECT row and the delivery time of a message (flag
   2 while the message is soft-deleted). */
create procedure PROPERTY_BY_VERSION_VIEW_PROC_X (IN_OBJECT_VERSION T_OBJECT_VERSION_ID)
returns (
  OBJECT_VERSION T_OBJECT_VERSION_ID,
  PROP_ID T_PROP_IDENTIFIER,
  MV_INDEX T_INDEX,
  PROP_TYPE T_PROP_TYPE,
  FLAGS T_PROP_FLAGS,
  NUMBER T_NUMBER,
  REAL_NUMBER T_REAL_NUMBER,
  STRING T_STRING,
  LONG_STRING T_STRING_BLOB,
  BINARY T_BINARY,
  LONG_BINARY T_BINARY_BLOB)
as
begin
  for select OBJECT_VERSION, PROP_ID, MV_INDEX, PROP_TYPE, FLAGS,
             NUMBER, REAL_NUMBER, STRING, LONG_STRING, BINARY, LONG_BINARY
        from PROPERTY
        where OBJECT_VERSION = :IN_OBJECT_VERSION
        into :OBJECT_VERSION, :PROP_ID, :MV_INDEX, :PROP_TYPE, :FLAGS,
             :NUMBER, :REAL_NUMBER, :STRING, :LONG_STRING, :BINARY, :LONG_BINARY
  do
    suspend;

  OBJECT_VERSION = IN_OBJECT_VERSION;
  MV_INDEX = 0;
  PROP_TYPE = 0x001F;
  NUMBER = null;
  REAL_NUMBER = null;
  BINARY = null;
  LONG_BINARY = null;
  for select 0x0037, FLAGS_X0037001F, X0037001F, LONG_X0037001F from OBJECT
               where OBJECT_VERSION = :IN_OBJECT_VERSION and (X0037001F is not null or LONG_X0037001F is not null)
        union all select 0x0E04, FLAGS_X0E04001F, X0E04001F, LONG_X0E04001F from OBJECT
               where OBJECT_VERSION = :IN_OBJECT_VERSION and (X0E04001F is not null or LONG_X0E04001F is not null)
        union all select 0x0E03, FLAGS_X0E03001F, X0E03001F, LONG_X0E03001F from OBJECT
               where OBJECT_VERSION = :IN_OBJECT_VERSION and (X0E03001F is not null or LONG_X0E03001F is not null)
        union all select 0x0C1F, FLAGS_X0C1F001F, X0C1F001F, LONG_X0C1F001F from OBJECT
               where OBJECT_VERSION = :IN_OBJECT_VERSION and (X0C1F001F is not null or LONG_X0C1F001F is not null)
        union all select 0x0C1A, FLAGS_X0C1A001F, X0C1A001F, LONG_X0C1A001F from OBJECT
               where OBJECT_VERSION = :IN_OBJECT_VERSION and (X0C1A001F is not null or LONG_X0C1A001F is not null)
        union all select 0x0065, FLAGS_X0065001F, X0065001F, LONG_X0065001F from OBJECT
               where OBJECT_VERSION = :IN_OBJECT_VERSION and (X0065001F is not null or LONG_X0065001F is not null)
        union all select 0x0042, FLAGS_X0042001F, X0042001F, LONG_X0042001F from OBJECT
               where OBJECT_VERSION = :IN_OBJECT_VERSION and (X0042001F is not null or LONG_X0042001F is not null)
        into :PROP_ID, :FLAGS, :STRING, :LONG_STRING
  do
    suspend;

  PROP_ID = 0x0E06;
  PROP_TYPE = 0x0040;
  STRING = null;
  LONG_STRING = null;
  for select DELIVERY_TIME, iif(SOFTDELETED = 'T', 2, 0) from OBJECT
        where OBJECT_VERSION = :IN_OBJECT_VERSION and OBJECT_TYPE in ('me', 'am') and DELIVERY_TIME is not null
        into :NUMBER, :FLAGS
  do
    suspend;
end^

/* The same for reading values: a client connection does not see what it
   deleted (flag 2), nor the delivery time of a soft-deleted message. */
create procedure PROPERTY_BY_VERSION_VIEW_PROC (IN_OBJECT_VERSION T_OBJECT_VERSION_ID)
returns (
  OBJECT_VERSION T_OBJECT_VERSION_ID,
  PROP_ID T_PROP_IDENTIFIER,
  MV_INDEX T_INDEX,
  PROP_TYPE T_PROP_TYPE,
  FLAGS T_PROP_FLAGS,
  NUMBER T_NUMBER,
  REAL_NUMBER T_REAL_NUMBER,
  STRING T_STRING,
  LONG_STRING T_STRING_BLOB,
  BINARY T_BINARY,
  LONG_BINARY T_BINARY_BLOB)
as
declare variable is_client smallint;
begin
  is_client = iif(current_role = 'CLIENT', 1, 0);
  for select OBJECT_VERSION, PROP_ID, MV_INDEX, PROP_TYPE, FLAGS,
             NUMBER, REAL_NUMBER, STRING, LONG_STRING, BINARY, LONG_BINARY
        from PROPERTY_BY_VERSION_VIEW_PROC_X(:IN_OBJECT_VERSION)
        where :is_client = 0 or bin_and(FLAGS, 2) = 0
        into :OBJECT_VERSION, :PROP_ID, :MV_INDEX, :PROP_TYPE, :FLAGS,
             :NUMBER, :REAL_NUMBER, :STRING, :LONG_STRING, :BINARY, :LONG_BINARY
  do
    suspend;
end^

/* The rows of PROPERTY_BY_VERSION_VIEW_PROC_X without their values, so that
   listing the properties of an object reads no blob. */
create procedure PROPERTY_BY_VERSION_DESC_X (IN_OBJECT_VERSION T_OBJECT_VERSION_ID)
returns (PROP_ID T_PROP_IDENTIFIER, PROP_TYPE T_PROP_TYPE, FLAGS T_PROP_FLAGS, MV_INDEX T_INDEX)
as
begin
  for select PROP_ID, PROP_TYPE, FLAGS, MV_INDEX from PROPERTY
        where OBJECT_VERSION = :IN_OBJECT_VERSION
        into :PROP_ID, :PROP_TYPE, :FLAGS, :MV_INDEX
  do
    suspend;

  MV_INDEX = 0;
  PROP_TYPE = 0x001F;
  for select 0x0037, FLAGS_X0037001F from OBJECT
               where OBJECT_VERSION = :IN_OBJECT_VERSION and (X0037001F is not null or LONG_X0037001F is not null)
        union all select 0x0E04, FLAGS_X0E04001F from OBJECT
               where OBJECT_VERSION = :IN_OBJECT_VERSION and (X0E04001F is not null or LONG_X0E04001F is not null)
        union all select 0x0E03, FLAGS_X0E03001F from OBJECT
               where OBJECT_VERSION = :IN_OBJECT_VERSION and (X0E03001F is not null or LONG_X0E03001F is not null)
        union all select 0x0C1F, FLAGS_X0C1F001F from OBJECT
               where OBJECT_VERSION = :IN_OBJECT_VERSION and (X0C1F001F is not null or LONG_X0C1F001F is not null)
        union all select 0x0C1A, FLAGS_X0C1A001F from OBJECT
               where OBJECT_VERSION = :IN_OBJECT_VERSION and (X0C1A001F is not null or LONG_X0C1A001F is not null)
        union all select 0x0065, FLAGS_X0065001F from OBJECT
               where OBJECT_VERSION = :IN_OBJECT_VERSION and (X0065001F is not null or LONG_X0065001F is not null)
        union all select 0x0042, FLAGS_X0042001F from OBJECT
               where OBJECT_VERSION = :IN_OBJECT_VERSION and (X0042001F is not null or LONG_X0042001F is not null)
        into :PROP_ID, :FLAGS
  do
    suspend;

  PROP_ID = 0x0E06;
  PROP_TYPE = 0x0040;
  for select iif(SOFTDELETED = 'T', 2, 0) from OBJECT
        where OBJECT_VERSION = :IN_OBJECT_VERSION and OBJECT_TYPE in ('me', 'am') and DELIVERY_TIME is not null
        into :FLAGS
  do
    suspend;
end^

set term ; ^
