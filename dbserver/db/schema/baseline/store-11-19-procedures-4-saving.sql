/* Store database procedures: folder counters, creating the store, folders
   and messages, the shadow versions that edits go to, and saving them.

   A message is edited in an invisible shadow row; saving makes the shadow
   the visible version and the old one invisible, for the cleanup service to
   remove (the triggers list it). Times are FILETIME numbers. */

set term ^ ;

create procedure UPDATE_MESSAGE_COUNTS (
  FOLDER_VERSION T_OBJECT_VERSION_ID,
  CONTENT_DELTA integer,
  UNREAD_DELTA integer,
  ASSOC_DELTA integer)
as
begin
  update FOLDER_COUNTS
    set CONTENT_COUNT = CONTENT_COUNT + coalesce(:CONTENT_DELTA, 0),
        UNREAD_COUNT = UNREAD_COUNT + coalesce(:UNREAD_DELTA, 0),
        ASSOC_COUNT = ASSOC_COUNT + coalesce(:ASSOC_DELTA, 0)
    where FOLDER_VERSION = :FOLDER_VERSION;
end^

/* A message counts in the content and, while unread, in the unread count of
   its folder; an associated message in the associated count. */
create procedure CHANGE_CONTENT_COUNT (
  FOLDER_VERSION T_OBJECT_VERSION_ID,
  MESSAGE_TYPE T_OBJECT_TYPE,
  MESSAGE_UNREAD T_BOOLEAN,
  DELTA integer)
returns (CONTENT_DELTA integer, UNREAD_DELTA integer, ASSOC_DELTA integer)
as
begin
  CONTENT_DELTA = iif(MESSAGE_TYPE = 'me', DELTA, 0);
  UNREAD_DELTA = iif(MESSAGE_TYPE = 'me' and MESSAGE_UNREAD = 'T', DELTA, 0);
  ASSOC_DELTA = iif(MESSAGE_TYPE = 'am', DELTA, 0);
  execute procedure UPDATE_MESSAGE_COUNTS(:FOLDER_VERSION, :CONTENT_DELTA, :UNREAD_DELTA, :ASSOC_DELTA);
end^

create procedure CHANGE_UNREAD_COUNT (FOLDER_VERSION T_OBJECT_VERSION_ID, UNREAD_DELTA integer)
as
begin
  execute procedure UPDATE_MESSAGE_COUNTS(:FOLDER_VERSION, 0, :UNREAD_DELTA, 0);
end^

/* A search folder's counts are those of its results, set as a whole. */
create procedure SAVE_SEARCH_CONTENT_COUNTS (
  FOLDER_VERSION T_OBJECT_VERSION_ID,
  CONTENT_COUNT integer,
  UNREAD_COUNT integer)
as
begin
  update FOLDER_COUNTS set CONTENT_COUNT = :CONTENT_COUNT, UNREAD_COUNT = :UNREAD_COUNT
    where FOLDER_VERSION = :FOLDER_VERSION;
end^

/* A new visible row for an id that has none. The store is its own parent;
   any other object hangs under the visible version of PARENT_ID. */
create procedure CREATE_VISIBLE_OBJECT (OBJECT_ID T_OBJECT_ID, PARENT_ID T_OBJECT_ID, OBJECT_TYPE T_OBJECT_TYPE)
returns (NEW_OBJECT_VERSION T_OBJECT_VERSION_ID)
as
declare variable parent_version T_OBJECT_VERSION_ID;
declare variable ipm_location integer;
begin
  if (exists(select 1 from OBJECT where ID = :OBJECT_ID and IS_VISIBLE = 'T')) then
    exception EX_OBJECT_EXISTS;
  execute procedure GET_NEXT_OBJECT_VERSION returning_values :NEW_OBJECT_VERSION;
  if (OBJECT_ID = PARENT_ID) then
    parent_version = NEW_OBJECT_VERSION;
  else
  begin
    parent_version = null;
    select first 1 OBJECT_VERSION from OBJECT_VISIBLE_VIEW
      where ID = :PARENT_ID
      order by OBJECT_VERSION desc
      into :parent_version;
    if (parent_version is null) then
      exception EX_NO_PARENT;
  end
  execute procedure SHOULD_BE_IPM(:parent_version, :OBJECT_ID) returning_values :ipm_location;
  insert into OBJECT (OBJECT_VERSION, ID, OBJECT_TYPE, PARENT_VERSION, IS_VISIBLE, IPM_LOCATION)
    values (:NEW_OBJECT_VERSION, :OBJECT_ID, :OBJECT_TYPE, :parent_version, 'T', :ipm_location);
end^

create procedure FIND_FOLDER_BY_NAME (PARENT_ID T_OBJECT_ID, FOLDER_NAME T_STRING)
returns (FOUND_ID T_OBJECT_ID)
as
begin
  select first 1 o.ID
    from OBJECT_WITH_PARENT_VIEW o
      join PROPERTY_BY_VERSION_BARE_VIEW p on p.OBJECT_VERSION = o.OBJECT_VERSION
    where o.PARENT_ID = :PARENT_ID and o.OBJECT_TYPE = 'fo'
      and p.PROP_ID = 0x3001 and p.MV_INDEX = 0 and p.LONG_STRING is null
      and p.STRING collate UNICODE_CI = :FOLDER_NAME collate UNICODE_CI
    order by o.OBJECT_VERSION
    into :FOUND_ID;
end^

create procedure FIND_FOLDER_BY_NAME_CS (PARENT_ID T_OBJECT_ID, FOLDER_NAME T_STRING)
returns (FOUND_ID T_OBJECT_ID)
as
begin
  select first 1 o.ID
    from OBJECT_WITH_PARENT_VIEW o
      join PROPERTY_BY_VERSION_BARE_VIEW p on p.OBJECT_VERSION = o.OBJECT_VERSION
    where o.PARENT_ID = :PARENT_ID and o.OBJECT_TYPE = 'fo'
      and p.PROP_ID = 0x3001 and p.MV_INDEX = 0 and p.LONG_STRING is null
      and p.STRING = :FOLDER_NAME
    order by o.OBJECT_VERSION
    into :FOUND_ID;
end^

/* A folder with its first properties. Names are unique among the children
   of a folder without regard to case (RESULT_CODE 1 when taken). A folder
   is never synchronized (PR_NAMED_SYNC_NEVER, 0xAF0D) when asked or when its
   parent is not; the root folder (type 0) always is. */
create procedure CREATE_FOLDER (
  OBJECT_ID T_OBJECT_ID,
  PARENT_ID T_OBJECT_ID,
  FOLDER_NAME T_STRING,
  FOLDER_TYPE T_NUMBER,
  AS_SYNC_NEVER T_BOOLEAN)
returns (
  RESULT_CODE integer,
  FOLDER_VERSION T_OBJECT_VERSION_ID,
  CREATION_TIME T_NUMBER,
  SET_SYNC_NEVER T_BOOLEAN)
as
declare variable found_id T_OBJECT_ID;
declare variable parent_version T_OBJECT_VERSION_ID;
begin
  SET_SYNC_NEVER = 'F';
  execute procedure FIND_FOLDER_BY_NAME(:PARENT_ID, :FOLDER_NAME) returning_values :found_id;
  if (found_id is not null) then
  begin
    RESULT_CODE = 1;
    exit;
  end
  execute procedure CREATE_VISIBLE_OBJECT(:OBJECT_ID, :PARENT_ID, 'fo') returning_values :FOLDER_VERSION;
  CREATION_TIME = GETFILETIMENOW();
  execute procedure CREATE_STRING_PROPERTY(:FOLDER_VERSION, 0x3001, 0x001F, 0, :FOLDER_NAME);
  execute procedure CREATE_NUMERIC_PROPERTY(:FOLDER_VERSION, 0x3601, 0x0003, 0, :FOLDER_TYPE);
  execute procedure CREATE_BINARY_PROPERTY(:FOLDER_VERSION, 0x300B, 0x0102, 0, :OBJECT_ID);
  execute procedure CREATE_STRING_PROPERTY(:FOLDER_VERSION, 0x3004, 0x001F, 0, '');
  execute procedure CREATE_NUMERIC_PROPERTY(:FOLDER_VERSION, 0x3007, 0x0040, 0, :CREATION_TIME);
  execute procedure CREATE_NUMERIC_PROPERTY(:FOLDER_VERSION, 0x670A, 0x0040, 0, :CREATION_TIME);
  if (FOLDER_TYPE = 2) then
    execute procedure CREATE_STRING_PROPERTY(:FOLDER_VERSION, 0x3613, 0x001F, 0, 'IPF.Note');
  if (FOLDER_TYPE <> 0) then
  begin
    if (AS_SYNC_NEVER = 'T') then
      SET_SYNC_NEVER = 'T';
    else
    begin
      select PARENT_VERSION from OBJECT where OBJECT_VERSION = :FOLDER_VERSION into :parent_version;
      if (exists(select 1 from PROPERTY_BY_VERSION_BARE_VIEW
                   where OBJECT_VERSION = :parent_version and PROP_ID = 0xAF0D - 0x10000 and MV_INDEX = 0
                     and NUMBER <> 0)) then
        SET_SYNC_NEVER = 'T';
    end
    if (SET_SYNC_NEVER = 'T') then
      execute procedure CREATE_NUMERIC_PROPERTY(:FOLDER_VERSION, 0xAF0D - 0x10000, 0x000B, 0, 1);
  end
  RESULT_CODE = 0;
end^

/* The store object, its own parent, with its root folder. GEN_OBJECT_VERSION
   first moves to the range of versions kept for a store of this order. */
create procedure CREATE_STORE (
  STORE_ID T_OBJECT_ID,
  STORE_BASE integer,
  ROOT_ID T_GUID,
  PROVIDER_ID T_GUID,
  MDB_ID T_GUID,
  NAMESPACE_ID T_GUID,
  STORE_OWNER T_STRING,
  MAPPING_SIGNATURE T_GUID,
  STORE_ORDER bigint)
returns (STORE_VERSION T_OBJECT_VERSION_ID)
as
declare variable advanced T_OBJECT_VERSION_ID;
declare variable result_code integer;
declare variable root_version T_OBJECT_VERSION_ID;
declare variable creation_time T_NUMBER;
declare variable set_sync_never T_BOOLEAN;
begin
  advanced = gen_id(GEN_OBJECT_VERSION, ORDER_TO_INITIAL_VERSION(:STORE_ORDER));
  execute procedure CREATE_VISIBLE_OBJECT(:STORE_ID, :STORE_ID, 'st') returning_values :STORE_VERSION;
  insert into STORE (STORE_GUID, ROOT_GUID, PROVIDER_GUID, MDB_GUID, NAMESPACE_GUID, STORE_VERSION, STORE_OWNER,
                     MAPPING_SIGNATURE, STORE_BASE)
    values (:STORE_ID, :ROOT_ID, :PROVIDER_ID, :MDB_ID, :NAMESPACE_ID, :STORE_VERSION, :STORE_OWNER,
            :MAPPING_SIGNATURE, :STORE_BASE);
  execute procedure CREATE_FOLDER(:ROOT_ID, :STORE_ID, '', 0, 'F')
    returning_values :result_code, :root_version, :creation_time, :set_sync_never;
end^

/* The properties every new message starts with; returns their time. */
create procedure CREATE_INITIAL_MESSAGE_PROPS (
  OBJECT_ID T_OBJECT_ID,
  NEW_OBJECT_VERSION T_OBJECT_VERSION_ID,
  OBJECT_TYPE T_OBJECT_TYPE)
returns (CREATION_TIME T_NUMBER)
as
begin
  CREATION_TIME = GETFILETIMENOW();
  if (OBJECT_TYPE <> 'em') then
  begin
    execute procedure CREATE_NUMERIC_PROPERTY(:NEW_OBJECT_VERSION, 0x0E17, 0x0003, 0, 0);
    execute procedure CREATE_NUMERIC_PROPERTY(:NEW_OBJECT_VERSION, 0x0E08, 0x0003, 0, 0);
  end
  execute procedure CREATE_NUMERIC_PROPERTY(:NEW_OBJECT_VERSION, 0x0E07, 0x0003, 0,
                                            iif(:OBJECT_TYPE = 'am', 64, 0));
  execute procedure CREATE_NUMERIC_PROPERTY(:NEW_OBJECT_VERSION, 0x0E1B, 0x000B, 0, 0);
  execute procedure CREATE_NUMERIC_PROPERTY(:NEW_OBJECT_VERSION, 0x3007, 0x0040, 0, :CREATION_TIME);
  execute procedure CREATE_NUMERIC_PROPERTY(:NEW_OBJECT_VERSION, 0x3008, 0x0040, 0, :CREATION_TIME);
  execute procedure CREATE_STRING_PROPERTY(:NEW_OBJECT_VERSION, 0x0E04, 0x001F, 0, '');
  execute procedure CREATE_STRING_PROPERTY(:NEW_OBJECT_VERSION, 0x0E03, 0x001F, 0, '');
  execute procedure CREATE_STRING_PROPERTY(:NEW_OBJECT_VERSION, 0x0E02, 0x001F, 0, '');
  execute procedure CREATE_STRING_PROPERTY(:NEW_OBJECT_VERSION, 0x001A, 0x001F, 0, 'IPM');
end^

/* A new message or associated message, invisible until SAVE_NEW_MESSAGE. */
create procedure CREATE_SHADOW_MESSAGE (OBJECT_ID T_OBJECT_ID, PARENT_ID T_OBJECT_ID, OBJECT_TYPE T_OBJECT_TYPE)
returns (NEW_OBJECT_VERSION T_OBJECT_VERSION_ID, CREATION_TIME T_NUMBER)
as
declare variable parent_version T_OBJECT_VERSION_ID;
declare variable ipm_location integer;
begin
  if (OBJECT_TYPE not in ('me', 'am')) then
    exception EX_ARGUMENT;
  execute procedure CHECK_NO_SUCH_OBJECT_EXISTS(:OBJECT_ID);
  parent_version = null;
  select first 1 OBJECT_VERSION from OBJECT_VISIBLE_VIEW
    where ID = :PARENT_ID and OBJECT_TYPE = 'fo'
    order by OBJECT_VERSION desc
    into :parent_version;
  if (parent_version is null) then
    exception EX_NO_PARENT;
  execute procedure SHOULD_BE_IPM(:parent_version, :OBJECT_ID) returning_values :ipm_location;
  execute procedure GET_NEXT_OBJECT_VERSION returning_values :NEW_OBJECT_VERSION;
  insert into OBJECT (OBJECT_VERSION, ID, OBJECT_TYPE, PARENT_VERSION, IS_VISIBLE, IPM_LOCATION)
    values (:NEW_OBJECT_VERSION, :OBJECT_ID, :OBJECT_TYPE, :parent_version, 'F', :ipm_location);
  execute procedure CREATE_INITIAL_MESSAGE_PROPS(:OBJECT_ID, :NEW_OBJECT_VERSION, :OBJECT_TYPE)
    returning_values :CREATION_TIME;
end^

/* A new attachment or embedded message: an invisible row without parent,
   hung into its parent by ATTACH_MESSAGE_SUBOBJECT when the parent is saved.
   It lies where its top-level message lies relative to the IPM subtree. */
create procedure CREATE_SHADOW_SUBOBJECT (
  OBJECT_ID T_OBJECT_ID,
  OBJECT_TYPE T_OBJECT_TYPE,
  TOP_MESSAGE_ID T_OBJECT_ID)
returns (NEW_OBJECT_VERSION T_OBJECT_VERSION_ID)
as
declare variable ipm_location integer;
begin
  if (OBJECT_TYPE not in ('at', 'em')) then
    exception EX_ARGUMENT;
  execute procedure CHECK_NO_SUCH_OBJECT_EXISTS(:OBJECT_ID);
  ipm_location = null;
  select first 1 IPM_LOCATION from OBJECT
    where ID = :TOP_MESSAGE_ID
    order by OBJECT_VERSION desc
    into :ipm_location;
  execute procedure GET_NEXT_OBJECT_VERSION returning_values :NEW_OBJECT_VERSION;
  insert into OBJECT (OBJECT_VERSION, ID, OBJECT_TYPE, PARENT_VERSION, IS_VISIBLE, IPM_LOCATION)
    values (:NEW_OBJECT_VERSION, :OBJECT_ID, :OBJECT_TYPE, null, 'F', :ipm_location);
end^

create procedure CREATE_SHADOW_EMBEDDED_MESSAGE (OBJECT_ID T_OBJECT_ID, TOP_MESSAGE_ID T_OBJECT_ID)
returns (NEW_OBJECT_VERSION T_OBJECT_VERSION_ID)
as
declare variable creation_time T_NUMBER;
begin
  execute procedure CREATE_SHADOW_SUBOBJECT(:OBJECT_ID, 'em', :TOP_MESSAGE_ID) returning_values :NEW_OBJECT_VERSION;
  execute procedure CREATE_INITIAL_MESSAGE_PROPS(:OBJECT_ID, :NEW_OBJECT_VERSION, 'em')
    returning_values :creation_time;
end^

/* Attachment numbers come from one generator of the store. */
create procedure CREATE_SHADOW_ATTACH (OBJECT_ID T_OBJECT_ID, TOP_MESSAGE_ID T_OBJECT_ID)
returns (NEW_OBJECT_VERSION T_OBJECT_VERSION_ID, NEW_OBJECT_NUMBER T_NUMBER)
as
begin
  execute procedure CREATE_SHADOW_SUBOBJECT(:OBJECT_ID, 'at', :TOP_MESSAGE_ID) returning_values :NEW_OBJECT_VERSION;
  NEW_OBJECT_NUMBER = gen_id(GEN_OBJECT_NUMBER, 1);
  execute procedure CREATE_NUMERIC_PROPERTY(:NEW_OBJECT_VERSION, 0x0E21, 0x0003, 0, :NEW_OBJECT_NUMBER);
  execute procedure CREATE_NUMERIC_PROPERTY(:NEW_OBJECT_VERSION, 0x3705, 0x0003, 0, 0);
end^

create procedure ATTACH_MESSAGE_SUBOBJECT (PARENT_VERSION T_OBJECT_VERSION_ID, CHILD_VERSION T_OBJECT_VERSION_ID)
as
begin
  update OBJECT set PARENT_VERSION = :PARENT_VERSION, IS_VISIBLE = 'T', DELETION_TIME = null
    where OBJECT_VERSION = :CHILD_VERSION;
  if (row_count = 0) then
    exception EX_DB_CORRUPTED;
end^

/* Whether an attachment keeps its data as a storage (property 0xAF1B). */
create procedure HAS_ATTACH_STORAGE_PROP (OBJECT_VERSION T_OBJECT_VERSION_ID)
returns (HAS_STORAGE T_BOOLEAN)
as
begin
  HAS_STORAGE = iif(exists(select 1 from PROPERTY_BY_VERSION_BARE_VIEW
                             where OBJECT_VERSION = :OBJECT_VERSION and PROP_ID = 0xAF1B - 0x10000), 'T', 'F');
end^

/* The visible attachments and embedded messages below the visible version
   of an object, each parent before its children. */
create procedure GET_SAVED_CHILDREN_TREE (OBJECT_ID T_OBJECT_ID)
returns (
  PARENT_ID T_OBJECT_ID,
  CHILD_ID T_OBJECT_ID,
  CHILD_VERSION T_OBJECT_VERSION_ID,
  CHILD_TYPE type of T_OBJECT_TYPE)
as
declare variable top_version T_OBJECT_VERSION_ID;
begin
  top_version = null;
  select first 1 OBJECT_VERSION from OBJECT_VISIBLE_VIEW
    where ID = :OBJECT_ID
    order by OBJECT_VERSION desc
    into :top_version;
  if (top_version is null) then
    exit;
  for with recursive TREE (PARENT_ID, CHILD_ID, CHILD_VERSION, CHILD_TYPE) as (
        select :OBJECT_ID, c.ID, c.OBJECT_VERSION, c.OBJECT_TYPE
          from OBJECT c
          where c.PARENT_VERSION = :top_version and c.IS_VISIBLE = 'T' and c.OBJECT_VERSION <> :top_version
        union all
        select t.CHILD_ID, c.ID, c.OBJECT_VERSION, c.OBJECT_TYPE
          from OBJECT c
            join TREE t on c.PARENT_VERSION = t.CHILD_VERSION
          where c.IS_VISIBLE = 'T')
      select PARENT_ID, CHILD_ID, CHILD_VERSION, CHILD_TYPE from TREE
      into :PARENT_ID, :CHILD_ID, :CHILD_VERSION, :CHILD_TYPE
  do
    suspend;
end^

/* A new invisible version of an object, the same in every column: the
   version that the edits of a client go to until it is saved. */
create procedure COPY_TO_SHADOW_OBJECT (SOURCE_VERSION T_OBJECT_VERSION_ID)
returns (NEW_OBJECT_VERSION T_OBJECT_VERSION_ID)
as
begin
  if (not exists(select 1 from OBJECT where OBJECT_VERSION = :SOURCE_VERSION and DELETION_TIME is null)) then
    exception EX_OBJECT_DELETED;
  execute procedure GET_NEXT_OBJECT_VERSION returning_values :NEW_OBJECT_VERSION;
  insert into OBJECT (OBJECT_VERSION, ID, OBJECT_TYPE, PARENT_VERSION, IS_NEW, NESTED_CHANGED, SOFTDELETED,
                      IS_VISIBLE, UNREAD, DELETION_TIME, DELIVERY_TIME, PROPS_CHANGED, HAS_MOVED, IPM_LOCATION,
                      X0037001F, LONG_X0037001F, FLAGS_X0037001F,
                      X0E04001F, LONG_X0E04001F, FLAGS_X0E04001F,
                      X0E03001F, LONG_X0E03001F, FLAGS_X0E03001F,
                      X0C1F001F, LONG_X0C1F001F, FLAGS_X0C1F001F,
                      X0C1A001F, LONG_X0C1A001F, FLAGS_X0C1A001F,
                      X0065001F, LONG_X0065001F, FLAGS_X0065001F,
                      X0042001F, LONG_X0042001F, FLAGS_X0042001F)
    select :NEW_OBJECT_VERSION, ID, OBJECT_TYPE, PARENT_VERSION, IS_NEW, NESTED_CHANGED, SOFTDELETED,
           'F', UNREAD, null, DELIVERY_TIME, PROPS_CHANGED, HAS_MOVED, IPM_LOCATION,
           X0037001F, LONG_X0037001F, FLAGS_X0037001F,
           X0E04001F, LONG_X0E04001F, FLAGS_X0E04001F,
           X0E03001F, LONG_X0E03001F, FLAGS_X0E03001F,
           X0C1F001F, LONG_X0C1F001F, FLAGS_X0C1F001F,
           X0C1A001F, LONG_X0C1A001F, FLAGS_X0C1A001F,
           X0065001F, LONG_X0065001F, FLAGS_X0065001F,
           X0042001F, LONG_X0042001F, FLAGS_X0042001F
      from OBJECT
      where OBJECT_VERSION = :SOURCE_VERSION;
  execute procedure COPY_PROPERTIES_TO_SHADOW(:SOURCE_VERSION, :NEW_OBJECT_VERSION);
  execute procedure COPY_RECIPIENTS(:SOURCE_VERSION, :NEW_OBJECT_VERSION);
end^

create procedure UPDATE_LOCAL_COMMIT_TIME (
  OBJECT_VERSION T_OBJECT_VERSION_ID,
  PARENT_VERSION T_OBJECT_VERSION_ID,
  COMMIT_TIME T_NUMBER)
as
begin
  execute procedure INNER_CREATE_NUMERIC_PROPERTY(:OBJECT_VERSION, 0x6709, 0x0040, 0, :COMMIT_TIME);
  execute procedure INNER_CREATE_NUMERIC_PROPERTY(:PARENT_VERSION, 0x670A, 0x0040, 0, :COMMIT_TIME);
end^

/* Only a client's edit changes what the user sees as the modification time;
   the synchronizator writes the server's. */
create procedure UPDATE_MODIFICATION_TIME (OBJECT_VERSION T_OBJECT_VERSION_ID, PARENT_VERSION T_OBJECT_VERSION_ID)
returns (MODIFICATION_TIME T_NUMBER)
as
begin
  MODIFICATION_TIME = GETFILETIMENOW();
  if (current_role = 'CLIENT') then
    execute procedure INNER_CREATE_NUMERIC_PROPERTY(:OBJECT_VERSION, 0x3008, 0x0040, 0, :MODIFICATION_TIME);
  execute procedure UPDATE_LOCAL_COMMIT_TIME(:OBJECT_VERSION, :PARENT_VERSION, :MODIFICATION_TIME);
end^

/* A forced save wins over changes saved meanwhile: every value of the
   version counts as written by the client again. */
create procedure FLAG_FORCED_SAVE (OBJECT_VERSION T_OBJECT_VERSION_ID)
as
declare variable changed bigint;
begin
  execute procedure MARK_OBJECT_PROPERTY_CHANGED(:OBJECT_VERSION, 'F') returning_values :changed;
  update PROPERTY set FLAGS = bin_or(FLAGS, 1) where OBJECT_VERSION = :OBJECT_VERSION;
  update OBJECT set
      FLAGS_X0037001F = iif(X0037001F is null and LONG_X0037001F is null, FLAGS_X0037001F, bin_or(FLAGS_X0037001F, 1)),
      FLAGS_X0E04001F = iif(X0E04001F is null and LONG_X0E04001F is null, FLAGS_X0E04001F, bin_or(FLAGS_X0E04001F, 1)),
      FLAGS_X0E03001F = iif(X0E03001F is null and LONG_X0E03001F is null, FLAGS_X0E03001F, bin_or(FLAGS_X0E03001F, 1)),
      FLAGS_X0C1F001F = iif(X0C1F001F is null and LONG_X0C1F001F is null, FLAGS_X0C1F001F, bin_or(FLAGS_X0C1F001F, 1)),
      FLAGS_X0C1A001F = iif(X0C1A001F is null and LONG_X0C1A001F is null, FLAGS_X0C1A001F, bin_or(FLAGS_X0C1A001F, 1)),
      FLAGS_X0065001F = iif(X0065001F is null and LONG_X0065001F is null, FLAGS_X0065001F, bin_or(FLAGS_X0065001F, 1)),
      FLAGS_X0042001F = iif(X0042001F is null and LONG_X0042001F is null, FLAGS_X0042001F, bin_or(FLAGS_X0042001F, 1))
    where OBJECT_VERSION = :OBJECT_VERSION;
end^

/* A new change key (PR_CHANGE_KEY 0x65E2) from a fresh number of
   GEN_OBJECT_VERSION and the store's namespace; the number itself is kept
   as property 0xAF28. */
create procedure UPDATE_CHANGE_KEY (OBJECT_VERSION T_OBJECT_VERSION_ID)
returns (NEW_CHANGE_KEY T_BINARY, NEW_NAMED_CHANGE_KEY T_NUMBER)
as
declare variable namespace_id T_GUID;
begin
  NEW_NAMED_CHANGE_KEY = gen_id(GEN_OBJECT_VERSION, 1);
  select first 1 NAMESPACE_GUID from STORE into :namespace_id;
  NEW_CHANGE_KEY = CREATE_XID_KEY(:NEW_NAMED_CHANGE_KEY, :namespace_id);
  execute procedure CREATE_BINARY_PROPERTY(:OBJECT_VERSION, 0x65E2, 0x0102, 0, :NEW_CHANGE_KEY);
  execute procedure CREATE_NUMERIC_PROPERTY(:OBJECT_VERSION, 0xAF28 - 0x10000, 0x0014, 0, :NEW_NAMED_CHANGE_KEY);
end^

/* Publishes a new message: its shadow row becomes visible in its folder and
   counts there. Every 100th event number the index statistics are brought
   up to date. */
create procedure SAVE_NEW_MESSAGE (OBJECT_VERSION T_OBJECT_VERSION_ID, PARENT_ID T_OBJECT_ID)
returns (
  PARENT_VERSION T_OBJECT_VERSION_ID,
  OBJECT_ID T_OBJECT_ID,
  UNREAD type of T_BOOLEAN,
  CONTENT_DELTA integer,
  UNREAD_DELTA integer,
  ASSOC_DELTA integer,
  COMMIT_TIME T_NUMBER)
as
declare variable object_type type of T_OBJECT_TYPE;
declare variable is_visible type of T_BOOLEAN;
declare variable event_id T_EVENT_ID;
declare variable is_updated type of T_BOOLEAN;
begin
  select ID, OBJECT_TYPE, IS_VISIBLE, PARENT_VERSION, UNREAD from OBJECT
    where OBJECT_VERSION = :OBJECT_VERSION
    into :OBJECT_ID, :object_type, :is_visible, :PARENT_VERSION, :UNREAD;
  if (OBJECT_ID is null or is_visible = 'T') then
    exception EX_DB_CORRUPTED;
  if (not exists(select 1 from OBJECT_VISIBLE_VIEW
                   where OBJECT_VERSION = :PARENT_VERSION and ID = :PARENT_ID and OBJECT_TYPE = 'fo')) then
    exception EX_NO_PARENT;
  update OBJECT set IS_VISIBLE = 'T' where OBJECT_VERSION = :OBJECT_VERSION;
  execute procedure CHANGE_CONTENT_COUNT(:PARENT_VERSION, :object_type, :UNREAD, 1)
    returning_values :CONTENT_DELTA, :UNREAD_DELTA, :ASSOC_DELTA;
  COMMIT_TIME = GETFILETIMENOW();
  execute procedure UPDATE_LOCAL_COMMIT_TIME(:OBJECT_VERSION, :PARENT_VERSION, :COMMIT_TIME);
  event_id = gen_id(GEN_EVENT_ID, 1);
  if (mod(event_id, 100) = 0) then
    execute procedure UPDATE_STATISTICS returning_values :is_updated;
end^

/* Saves the edits of a message: its shadow (CURRENT_VERSION) takes the place
   of the visible version. A client that opened ORIGINAL_VERSION, while
   another save made a newer version visible meanwhile, is refused unless it
   forces the save; the synchronizator never forces. MODIFIED_FLAGS is 'T'
   when the save changed whether the message is unread. */
create procedure SAVE_EXISTING_MESSAGE (
  OBJECT_ID T_OBJECT_ID,
  CURRENT_VERSION T_OBJECT_VERSION_ID,
  ORIGINAL_VERSION T_OBJECT_VERSION_ID,
  IS_FORCED T_BOOLEAN)
returns (
  MODIFIED_FLAGS type of T_BOOLEAN,
  PARENT_VERSION T_OBJECT_VERSION_ID,
  UNREAD type of T_BOOLEAN,
  CONTENT_DELTA integer,
  UNREAD_DELTA integer,
  ASSOC_DELTA integer,
  COMMIT_TIME T_NUMBER)
as
declare variable visible_version T_OBJECT_VERSION_ID;
declare variable object_type type of T_OBJECT_TYPE;
declare variable softdeleted type of T_BOOLEAN;
declare variable visible_unread type of T_BOOLEAN;
declare variable visible_is_new type of T_BOOLEAN;
declare variable visible_has_moved integer;
begin
  if (IS_FORCED = 'T' and current_role is distinct from 'CLIENT') then
    exception EX_DENY;
  visible_version = null;
  select first 1 OBJECT_VERSION, OBJECT_TYPE, PARENT_VERSION, SOFTDELETED, UNREAD, IS_NEW, HAS_MOVED from OBJECT
    where ID = :OBJECT_ID and IS_VISIBLE = 'T'
    order by OBJECT_VERSION desc
    into :visible_version, :object_type, :PARENT_VERSION, :softdeleted, :visible_unread, :visible_is_new,
         :visible_has_moved;
  if (visible_version is null or softdeleted = 'T') then
    exception EX_OBJECT_DELETED;
  select UNREAD from OBJECT where OBJECT_VERSION = :CURRENT_VERSION and ID = :OBJECT_ID into :UNREAD;
  if (row_count = 0) then
    exception EX_DB_CORRUPTED;
  if (visible_version <> ORIGINAL_VERSION) then
  begin
    if (IS_FORCED is distinct from 'T') then
      exception EX_OBJECT_CHANGED;
    execute procedure FLAG_FORCED_SAVE(:CURRENT_VERSION);
  end

  execute procedure UPDATE_MODIFICATION_TIME(:CURRENT_VERSION, :PARENT_VERSION) returning_values :COMMIT_TIME;

  MODIFIED_FLAGS = 'F';
  CONTENT_DELTA = 0;
  UNREAD_DELTA = 0;
  ASSOC_DELTA = 0;
  if (ORIGINAL_VERSION <> CURRENT_VERSION or visible_version <> CURRENT_VERSION) then
  begin
    update OBJECT set PARENT_VERSION = :CURRENT_VERSION
      where PARENT_VERSION = :visible_version and OBJECT_VERSION <> :visible_version;
    update OBJECT set IS_VISIBLE = 'F' where OBJECT_VERSION = :visible_version;
    update OBJECT set IS_VISIBLE = 'T', PARENT_VERSION = :PARENT_VERSION, IS_NEW = :visible_is_new,
                      HAS_MOVED = :visible_has_moved
      where OBJECT_VERSION = :CURRENT_VERSION;
    if (object_type = 'me' and UNREAD is distinct from visible_unread) then
    begin
      UNREAD_DELTA = iif(UNREAD = 'T', 1, -1);
      execute procedure CHANGE_UNREAD_COUNT(:PARENT_VERSION, :UNREAD_DELTA);
      MODIFIED_FLAGS = 'T';
    end
  end
  if (object_type <> 'me') then
    UNREAD = 'F';
end^

set term ; ^
