/* Store database procedures: the status and read flags of a message.
   PR_MSG_STATUS is property 0x0E17 and PR_MESSAGE_FLAGS 0x0E07, both of type
   3. A change is written to every version of the message that the connection
   sees (the visible one, shadows being edited and old versions awaiting the
   clean-up), so that a save of an open shadow keeps it. */

set term ^ ;

/* RESULT_CODE 1 when the message is not in FOLDER_ID (a null FOLDER_ID
   accepts any folder). */
create procedure GET_MESSAGE_STATUS (FOLDER_ID T_OBJECT_ID, MESSAGE_ID T_OBJECT_ID)
returns (RESULT_CODE integer, STATUS integer)
as
declare variable in_folder type of T_BOOLEAN;
declare variable real_parent_id T_OBJECT_ID;
declare variable status_value T_NUMBER;
begin
  execute procedure MESSAGE_IS_CHILD_OF_FOLDER(:MESSAGE_ID, :FOLDER_ID) returning_values :in_folder, :real_parent_id;
  if (in_folder = 'F') then
  begin
    RESULT_CODE = 1;
    exit;
  end
  status_value = null;
  select first 1 p.NUMBER
    from OBJECT_VISIBLE_VIEW o
      join PROPERTY_BY_VERSION_BARE_VIEW p on p.OBJECT_VERSION = o.OBJECT_VERSION
    where o.ID = :MESSAGE_ID and p.PROP_ID = 0x0E17 and p.MV_INDEX = 0
    into :status_value;
  if (status_value is null) then
    exception EX_NO_PROPERTY;
  STATUS = status_value;
  RESULT_CODE = 0;
end^

/* New status = the old one without the bits of STATUS_MASK, plus those bits
   of STATUS; a version without a status counts as 0. One row per version,
   the visible one last; RESULT_CODE 1 (one row) when the message is not in
   FOLDER_ID. */
create procedure SET_MESSAGE_STATUS (
  FOLDER_ID T_OBJECT_ID,
  MESSAGE_ID T_OBJECT_ID,
  STATUS T_NUMBER,
  STATUS_MASK T_NUMBER)
returns (
  MESSAGE_VERSION T_OBJECT_VERSION_ID,
  RESULT_CODE integer,
  OLD_STATUS T_NUMBER,
  NEW_STATUS T_NUMBER,
  NEW_OBJECT_CHANGED_VAL bigint)
as
declare variable in_folder type of T_BOOLEAN;
declare variable real_parent_id T_OBJECT_ID;
declare variable stored_status T_NUMBER;
begin
  execute procedure MESSAGE_IS_CHILD_OF_FOLDER(:MESSAGE_ID, :FOLDER_ID) returning_values :in_folder, :real_parent_id;
  if (in_folder = 'F') then
  begin
    RESULT_CODE = 1;
    suspend;
    exit;
  end
  RESULT_CODE = 0;
  for select OBJECT_VERSION from OBJECT_ALL_VIEW where ID = :MESSAGE_ID
      order by IS_VISIBLE, OBJECT_VERSION
      into :MESSAGE_VERSION
  do
  begin
    stored_status = null;
    select NUMBER from PROPERTY_BY_VERSION_BARE_VIEW
      where OBJECT_VERSION = :MESSAGE_VERSION and PROP_ID = 0x0E17 and MV_INDEX = 0
      into :stored_status;
    OLD_STATUS = coalesce(stored_status, 0);
    NEW_STATUS = bin_or(bin_and(OLD_STATUS, bin_not(STATUS_MASK)), bin_and(STATUS, STATUS_MASK));
    NEW_OBJECT_CHANGED_VAL = null;
    if (stored_status is distinct from NEW_STATUS) then
    begin
      execute procedure CREATE_NUMERIC_PROPERTY(:MESSAGE_VERSION, 0x0E17, 3, 0, :NEW_STATUS);
      execute procedure MARK_OBJECT_PROPERTY_CHANGED(:MESSAGE_VERSION, 'T') returning_values :NEW_OBJECT_CHANGED_VAL;
    end
    suspend;
  end
end^

/* Applies a read-flag change (CHANGE_SPEC, the MAPI bits SUPPRESS_RECEIPT 1,
   CLEAR_READ_FLAG 4, GENERATE_RECEIPT_ONLY 0x10, CLEAR_RN_PENDING 0x20 and
   CLEAR_NRN_PENDING 0x40) to the message flags of every version: 0 or 1 marks
   the message read (bit 1) and clears the pending read and non-read reports
   (0x100, 0x200), 0 asking for the read report (REPORT_TYPE 'r') when one was
   pending; the other bits work in the order listed, GENERATE_RECEIPT_ONLY
   asking for the report while one is still pending and clearing it.

   Each version gives a row with a null RESULT_CODE: its old and new flags,
   MODIFIED_FLAGS null when they did not change, 'T' when the read bit of the
   visible version of a message that counts in its folder changed, so that
   the folder's unread count moved by UNREAD_DELTA, 'F' otherwise. A last row
   closes the answer with RESULT_CODE 0 and the report type, flags and
   MODIFIED_FLAGS of the visible version. A message that is not in FOLDER_ID
   (a null FOLDER_ID accepts any folder) gives one row with RESULT_CODE 1. */
create procedure SET_MESSAGE_READ_FLAG (FOLDER_ID T_OBJECT_ID, MESSAGE_ID T_OBJECT_ID, CHANGE_SPEC integer)
returns (
  CURRENT_VERSION T_OBJECT_VERSION_ID,
  PARENT_VERSION T_OBJECT_VERSION_ID,
  RESULT_CODE integer,
  REPORT_TYPE char(1) character set ascii,
  OLD_FLAGS T_NUMBER,
  NEW_FLAGS T_NUMBER,
  MODIFIED_FLAGS char(1) character set ascii,
  CONTENT_DELTA integer,
  UNREAD_DELTA integer,
  ASSOC_DELTA integer)
as
declare variable in_folder type of T_BOOLEAN;
declare variable real_parent_id T_OBJECT_ID;
declare variable object_type type of T_OBJECT_TYPE;
declare variable is_visible type of T_BOOLEAN;
declare variable softdeleted type of T_BOOLEAN;
declare variable parent_type type of T_OBJECT_TYPE;
declare variable stored_flags T_NUMBER;
declare variable changed_value bigint;
declare variable visible_version T_OBJECT_VERSION_ID;
declare variable visible_parent T_OBJECT_VERSION_ID;
declare variable visible_report type of T_BOOLEAN;
declare variable visible_old T_NUMBER;
declare variable visible_new T_NUMBER;
declare variable visible_modified type of T_BOOLEAN;
begin
  execute procedure MESSAGE_IS_CHILD_OF_FOLDER(:MESSAGE_ID, :FOLDER_ID) returning_values :in_folder, :real_parent_id;
  if (in_folder = 'F') then
  begin
    RESULT_CODE = 1;
    suspend;
    exit;
  end

  visible_report = '0';
  for select o.OBJECT_VERSION, o.OBJECT_TYPE, o.IS_VISIBLE, o.SOFTDELETED, o.PARENT_VERSION, p.OBJECT_TYPE
      from OBJECT_ALL_VIEW o left join OBJECT p on p.OBJECT_VERSION = o.PARENT_VERSION
      where o.ID = :MESSAGE_ID
      order by o.OBJECT_VERSION
      into :CURRENT_VERSION, :object_type, :is_visible, :softdeleted, :PARENT_VERSION, :parent_type
  do
  begin
    stored_flags = null;
    select NUMBER from PROPERTY_BY_VERSION_BARE_VIEW
      where OBJECT_VERSION = :CURRENT_VERSION and PROP_ID = 0x0E07 and MV_INDEX = 0
      into :stored_flags;
    if (stored_flags is null) then
      exception EX_NO_PROPERTY;

    OLD_FLAGS = stored_flags;
    NEW_FLAGS = stored_flags;
    REPORT_TYPE = '0';
    if (CHANGE_SPEC in (0, 1)) then
    begin
      if (CHANGE_SPEC = 0 and bin_and(NEW_FLAGS, 0x100) <> 0) then
        REPORT_TYPE = 'r';
      NEW_FLAGS = bin_and(bin_or(NEW_FLAGS, 1), bin_not(0x300));
    end
    if (bin_and(CHANGE_SPEC, 0x04) <> 0) then
      NEW_FLAGS = bin_and(NEW_FLAGS, bin_not(1));
    if (bin_and(CHANGE_SPEC, 0x20) <> 0) then
      NEW_FLAGS = bin_and(NEW_FLAGS, bin_not(0x100));
    if (bin_and(CHANGE_SPEC, 0x40) <> 0) then
      NEW_FLAGS = bin_and(NEW_FLAGS, bin_not(0x200));
    if (bin_and(CHANGE_SPEC, 0x10) <> 0 and bin_and(NEW_FLAGS, 0x100) <> 0) then
    begin
      REPORT_TYPE = 'r';
      NEW_FLAGS = bin_and(NEW_FLAGS, bin_not(0x100));
    end

    MODIFIED_FLAGS = null;
    CONTENT_DELTA = 0;
    UNREAD_DELTA = 0;
    ASSOC_DELTA = 0;
    if (NEW_FLAGS <> OLD_FLAGS) then
    begin
      /* CREATE_NUMERIC_PROPERTY keeps the row's UNREAD column with the flags. */
      execute procedure CREATE_NUMERIC_PROPERTY(:CURRENT_VERSION, 0x0E07, 3, 0, :NEW_FLAGS);
      execute procedure MARK_OBJECT_PROPERTY_CHANGED(:CURRENT_VERSION, 'F') returning_values :changed_value;
      MODIFIED_FLAGS = 'F';
      if (is_visible = 'T' and object_type = 'me' and softdeleted = 'F' and parent_type = 'fo'
          and bin_and(bin_xor(NEW_FLAGS, OLD_FLAGS), 1) <> 0) then
      begin
        UNREAD_DELTA = iif(bin_and(NEW_FLAGS, 1) = 0, 1, -1);
        execute procedure CHANGE_UNREAD_COUNT(:PARENT_VERSION, :UNREAD_DELTA);
        MODIFIED_FLAGS = 'T';
      end
    end
    if (is_visible = 'T') then
    begin
      visible_version = CURRENT_VERSION;
      visible_parent = PARENT_VERSION;
      visible_report = REPORT_TYPE;
      visible_old = OLD_FLAGS;
      visible_new = NEW_FLAGS;
      visible_modified = MODIFIED_FLAGS;
    end
    RESULT_CODE = null;
    suspend;
  end

  CURRENT_VERSION = visible_version;
  PARENT_VERSION = visible_parent;
  RESULT_CODE = 0;
  REPORT_TYPE = visible_report;
  OLD_FLAGS = visible_old;
  NEW_FLAGS = visible_new;
  MODIFIED_FLAGS = visible_modified;
  CONTENT_DELTA = 0;
  UNREAD_DELTA = 0;
  ASSOC_DELTA = 0;
  suspend;
end^

set term ; ^
